# Trust values of the native launcher's update check. They are build settings so
# that a release build names its own service and signing key; nothing secret is
# ever part of the source tree.
#
#   VOLMAR_UPDATE_ORIGIN       the release service's origin ("https://host[:port]/")
#   VOLMAR_RELEASE_KEY_ID      identifier of the release signing key
#   VOLMAR_RELEASE_PUBLIC_KEY  path of the signer's RSA public key (PEM); empty:
#                              a throw-away development key pair is made inside
#                              the build folder
#   VOLMAR_UPDATE_CHANNEL      "alpha", "beta" or "release"
#   VOLMAR_RELEASE_BACKUP_KEY_ID      identifier of the backup signing key, kept
#                                     offline for a lost or leaked primary key
#   VOLMAR_RELEASE_BACKUP_PUBLIC_KEY  path of its RSA public key (PEM); both
#                                     backup settings or neither, empty: none
#
# Sets VOLMAR_RELEASE_PUBLIC_KEY_FILE (the resolved PEM path) and
# VOLMAR_RELEASE_MODULUS_HEX / VOLMAR_RELEASE_EXPONENT_HEX for the launcher,
# and VOLMAR_RELEASE_BACKUP_MODULUS_HEX / VOLMAR_RELEASE_BACKUP_EXPONENT_HEX
# (empty without a backup key).

set(VOLMAR_UPDATE_ORIGIN "https://updates.volmar.invalid/" CACHE STRING
    "Release service origin of the native launcher's update check")
set(VOLMAR_RELEASE_KEY_ID "volmar-dev" CACHE STRING "Identifier of the release signing key")
set(VOLMAR_RELEASE_PUBLIC_KEY "" CACHE FILEPATH
    "RSA public key (PEM) of the release signer; empty makes a development key")
set(VOLMAR_UPDATE_CHANNEL "alpha" CACHE STRING "Release channel that this build follows")
set(VOLMAR_RELEASE_BACKUP_KEY_ID "" CACHE STRING "Identifier of the backup release signing key; empty: none")
set(VOLMAR_RELEASE_BACKUP_PUBLIC_KEY "" CACHE FILEPATH
    "RSA public key (PEM) of the backup release signer; empty: none")
set_property(CACHE VOLMAR_UPDATE_CHANNEL PROPERTY STRINGS alpha beta release)

if(NOT VOLMAR_UPDATE_CHANNEL MATCHES "^(alpha|beta|release)$")
  message(FATAL_ERROR "VOLMAR_UPDATE_CHANNEL must be alpha, beta or release, not '${VOLMAR_UPDATE_CHANNEL}'")
endif()
if(VOLMAR_RELEASE_KEY_ID STREQUAL "")
  message(FATAL_ERROR "VOLMAR_RELEASE_KEY_ID must not be empty")
endif()
if((VOLMAR_RELEASE_BACKUP_KEY_ID STREQUAL "") AND NOT (VOLMAR_RELEASE_BACKUP_PUBLIC_KEY STREQUAL ""))
  message(FATAL_ERROR "VOLMAR_RELEASE_BACKUP_PUBLIC_KEY is set without VOLMAR_RELEASE_BACKUP_KEY_ID")
endif()
if(NOT (VOLMAR_RELEASE_BACKUP_KEY_ID STREQUAL "") AND (VOLMAR_RELEASE_BACKUP_PUBLIC_KEY STREQUAL ""))
  message(FATAL_ERROR "VOLMAR_RELEASE_BACKUP_KEY_ID is set without VOLMAR_RELEASE_BACKUP_PUBLIC_KEY")
endif()
if(VOLMAR_RELEASE_BACKUP_KEY_ID STREQUAL VOLMAR_RELEASE_KEY_ID)
  message(FATAL_ERROR "VOLMAR_RELEASE_BACKUP_KEY_ID must differ from VOLMAR_RELEASE_KEY_ID ('${VOLMAR_RELEASE_KEY_ID}')")
endif()
if(NOT VOLMAR_UPDATE_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/$")
  message(FATAL_ERROR "VOLMAR_UPDATE_ORIGIN must look like https://host[:port]/, not '${VOLMAR_UPDATE_ORIGIN}'")
endif()

find_program(VOLMAR_OPENSSL_EXECUTABLE openssl REQUIRED)

if(VOLMAR_RELEASE_PUBLIC_KEY STREQUAL "")
  # A development build: make a key pair once per build folder. The private key
  # stays here (the tests of a development build sign with it) and is never
  # part of any output that ships.
  set(_volmar_dev_dir "${CMAKE_BINARY_DIR}/release-dev-key")
  set(_volmar_dev_private "${_volmar_dev_dir}/release-dev-private.pem")
  set(_volmar_dev_public "${_volmar_dev_dir}/release-public.pem")
  if(NOT EXISTS "${_volmar_dev_public}")
    file(MAKE_DIRECTORY "${_volmar_dev_dir}")
    execute_process(
      COMMAND "${VOLMAR_OPENSSL_EXECUTABLE}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072
              -out "${_volmar_dev_private}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl could not make the development key: ${_err}")
    endif()
    execute_process(
      COMMAND "${VOLMAR_OPENSSL_EXECUTABLE}" pkey -in "${_volmar_dev_private}" -pubout
              -out "${_volmar_dev_public}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl could not write the development public key: ${_err}")
    endif()
  endif()
  message(WARNING "VOLMAR_RELEASE_PUBLIC_KEY is not set: this build trusts a throw-away "
                  "development key (${_volmar_dev_public}). Set it for a release build.")
  set(VOLMAR_RELEASE_PUBLIC_KEY_FILE "${_volmar_dev_public}")
  set(VOLMAR_RELEASE_DEV_PRIVATE_KEY_FILE "${_volmar_dev_private}")
else()
  get_filename_component(VOLMAR_RELEASE_PUBLIC_KEY_FILE "${VOLMAR_RELEASE_PUBLIC_KEY}" ABSOLUTE)
  if(NOT EXISTS "${VOLMAR_RELEASE_PUBLIC_KEY_FILE}")
    message(FATAL_ERROR "VOLMAR_RELEASE_PUBLIC_KEY names no file: ${VOLMAR_RELEASE_PUBLIC_KEY_FILE}")
  endif()
  set(VOLMAR_RELEASE_DEV_PRIVATE_KEY_FILE "")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VOLMAR_RELEASE_PUBLIC_KEY_FILE}")

# volmar_rsa_public_key_hex(<pem> <modulus var> <exponent var> [<what>])
#
# The launcher carries the key as modulus and exponent, taken from the PEM here
# so that it needs no ASN.1 reader of its own. Refuses what is not an RSA public
# key of 3072 bits at least; <what> names the key in those refusals ("The
# release signing key" when not given).
function(volmar_rsa_public_key_hex pem modulus_var exponent_var)
  set(_what "The release signing key")
  if(ARGC GREATER 3)
    set(_what "${ARGV3}")
  endif()
  execute_process(
    COMMAND "${VOLMAR_OPENSSL_EXECUTABLE}" pkey -pubin -in "${pem}" -noout -text
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _key_text ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${pem} is not a readable public key: ${_err}")
  endif()
  # An EC or DSA key has a size too, but no modulus.
  if(NOT _key_text MATCHES "Public-Key: \\(([0-9]+) bit\\)\nModulus:")
    message(FATAL_ERROR "${pem} is not an RSA public key")
  endif()
  set(_bits "${CMAKE_MATCH_1}")
  if(_bits LESS 3072)
    message(FATAL_ERROR "${_what} has ${_bits} bits; at least 3072 are required")
  endif()
  execute_process(
    COMMAND "${VOLMAR_OPENSSL_EXECUTABLE}" rsa -pubin -in "${pem}" -noout -modulus
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _modulus ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0 OR NOT _modulus MATCHES "Modulus=([0-9A-Fa-f]+)")
    message(FATAL_ERROR "${pem}: no RSA modulus: ${_err}")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" _modulus_hex)
  string(REGEX REPLACE "^(00)+" "" _modulus_hex "${_modulus_hex}")
  string(LENGTH "${_modulus_hex}" _modulus_digits)
  if(_modulus_digits LESS 768)
    message(FATAL_ERROR "${_what}'s modulus is shorter than 3072 bits")
  endif()
  if(NOT _key_text MATCHES "Exponent: [0-9]+ \\(0x([0-9A-Fa-f]+)\\)")
    message(FATAL_ERROR "${pem}: no RSA exponent")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" _exponent_hex)
  string(LENGTH "${_exponent_hex}" _exp_digits)
  math(EXPR _exp_odd "${_exp_digits} % 2")
  if(_exp_odd)
    set(_exponent_hex "0${_exponent_hex}")
  endif()
  set(${modulus_var} "${_modulus_hex}" PARENT_SCOPE)
  set(${exponent_var} "${_exponent_hex}" PARENT_SCOPE)
endfunction()

volmar_rsa_public_key_hex("${VOLMAR_RELEASE_PUBLIC_KEY_FILE}" VOLMAR_RELEASE_MODULUS_HEX VOLMAR_RELEASE_EXPONENT_HEX)

# The backup key: held to the primary's rules, and never the primary key itself
# (a copy of the primary is no way out when the primary is lost or leaked).
set(VOLMAR_RELEASE_BACKUP_MODULUS_HEX "")
set(VOLMAR_RELEASE_BACKUP_EXPONENT_HEX "")
if(NOT VOLMAR_RELEASE_BACKUP_KEY_ID STREQUAL "")
  get_filename_component(_volmar_backup_public "${VOLMAR_RELEASE_BACKUP_PUBLIC_KEY}" ABSOLUTE)
  if(NOT EXISTS "${_volmar_backup_public}")
    message(FATAL_ERROR "VOLMAR_RELEASE_BACKUP_PUBLIC_KEY names no file: ${_volmar_backup_public}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_volmar_backup_public}")
  volmar_rsa_public_key_hex("${_volmar_backup_public}" VOLMAR_RELEASE_BACKUP_MODULUS_HEX
                            VOLMAR_RELEASE_BACKUP_EXPONENT_HEX "The backup release signing key")
  if(VOLMAR_RELEASE_BACKUP_MODULUS_HEX STREQUAL VOLMAR_RELEASE_MODULUS_HEX)
    message(FATAL_ERROR "VOLMAR_RELEASE_BACKUP_PUBLIC_KEY is the primary release signing key itself: "
                        "make the backup key pair with its own keygen")
  endif()
endif()
