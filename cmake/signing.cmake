# Authenticode signing of the Windows programs (Debian's osslsigncode).
#
# A build setting: a certificate with its key, as a PKCS #12 file or as PEM
# certificate chain plus PEM key, an optional file holding the key's password
# (the password itself is never a setting), and an optional RFC 3161 time-stamp
# server. The launcher is signed right after linking, before the payload build
# packs it, so that the integrity list and the payload manifest describe the
# signed bytes; the setup program is signed after its link, which embeds the
# payload. Without a certificate the programs are built unsigned, and the
# configure step says so.
#
# Where osslsigncode signs PowerShell scripts (2.8 and later; Debian 12 ships 2.5,
# its backports 2.9), the payload's .ps1 files are signed too, while the payload
# tree is assembled (cmake/payload.cmake), so that the manifest and the launcher's
# integrity list describe the signed scripts and the chain runs where policy
# demands signed scripts. An older tool signs the programs only, and says so.
#
# Without a time-stamp server the signature's signing time is VOLMAR_SIGN_TIME
# (default: the time of the source's last commit), so that two signed builds of
# the same sources with the same certificate are identical.

set(VOLMAR_SIGN_PKCS12 "" CACHE FILEPATH "PKCS #12 file with the code-signing certificate and key (empty: unsigned)")
set(VOLMAR_SIGN_CERT "" CACHE FILEPATH "PEM code-signing certificate chain (instead of VOLMAR_SIGN_PKCS12)")
set(VOLMAR_SIGN_KEY "" CACHE FILEPATH "PEM private key that goes with VOLMAR_SIGN_CERT")
set(VOLMAR_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File that holds the private key's password, if it has one")
set(VOLMAR_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server (empty: no time stamp)")
set(VOLMAR_SIGN_TIME "" CACHE STRING "Signing time, Unix seconds, when there is no time stamp (empty: last commit)")

set(VOLMAR_SIGNING OFF)
set(VOLMAR_SIGN_SCRIPTS OFF)
if(WIN32 AND (VOLMAR_SIGN_PKCS12 OR VOLMAR_SIGN_CERT))
  find_program(VOLMAR_OSSLSIGNCODE osslsigncode REQUIRED)
  set(VOLMAR_SIGNING ON)
  if(VOLMAR_SIGN_PKCS12 AND VOLMAR_SIGN_CERT)
    message(FATAL_ERROR "Set either VOLMAR_SIGN_PKCS12 or VOLMAR_SIGN_CERT with VOLMAR_SIGN_KEY, not both")
  endif()
  if(VOLMAR_SIGN_CERT AND NOT VOLMAR_SIGN_KEY)
    message(FATAL_ERROR "VOLMAR_SIGN_CERT needs VOLMAR_SIGN_KEY")
  endif()
  set(_volmar_sign_time "${VOLMAR_SIGN_TIME}")
  if(_volmar_sign_time STREQUAL "" AND NOT VOLMAR_SIGN_TIMESTAMP_URL)
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE _volmar_sign_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _volmar_sign_time MATCHES "^[0-9]+$")
      message(FATAL_ERROR "No commit time to sign with: set VOLMAR_SIGN_TIME or VOLMAR_SIGN_TIMESTAMP_URL")
    endif()
  endif()
  message(STATUS "Windows programs: signed with ${VOLMAR_SIGN_PKCS12}${VOLMAR_SIGN_CERT}")
  execute_process(COMMAND "${VOLMAR_OSSLSIGNCODE}" --version
                  OUTPUT_VARIABLE _volmar_sign_tool ERROR_QUIET)
  set(_volmar_sign_tool_version "")
  if(_volmar_sign_tool MATCHES "^osslsigncode ([0-9]+\\.[0-9]+)")
    set(_volmar_sign_tool_version "${CMAKE_MATCH_1}")
  endif()
  if(_volmar_sign_tool_version AND NOT _volmar_sign_tool_version VERSION_LESS 2.8)
    set(VOLMAR_SIGN_SCRIPTS ON)
    message(STATUS "Payload PowerShell scripts: signed (osslsigncode ${_volmar_sign_tool_version})")
  else()
    message(STATUS "Payload PowerShell scripts: unsigned (osslsigncode ${_volmar_sign_tool_version} "
                   "cannot sign them; 2.8 or later can)")
  endif()
  # The settings that go with sign-file.cmake's -DFILE.
  set(VOLMAR_SIGN_SETTINGS
    "-DTOOL=${VOLMAR_OSSLSIGNCODE}"
    "-DPKCS12=${VOLMAR_SIGN_PKCS12}" "-DCERT=${VOLMAR_SIGN_CERT}" "-DKEY=${VOLMAR_SIGN_KEY}"
    "-DPASSWORD_FILE=${VOLMAR_SIGN_PASSWORD_FILE}" "-DTIMESTAMP_URL=${VOLMAR_SIGN_TIMESTAMP_URL}"
    "-DSIGN_TIME=${_volmar_sign_time}")
elseif(WIN32)
  message(STATUS "Windows programs: unsigned (no VOLMAR_SIGN_PKCS12 or VOLMAR_SIGN_CERT)")
endif()

# volmar_sign_after_link(<target>): signs the target's file each time it is linked.
function(volmar_sign_after_link target)
  if(NOT VOLMAR_SIGNING)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" ${VOLMAR_SIGN_SETTINGS} "-DFILE=$<TARGET_FILE:${target}>"
            -P "${CMAKE_SOURCE_DIR}/cmake/sign-file.cmake"
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
