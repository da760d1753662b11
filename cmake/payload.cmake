# The payload build: the tree that the native launcher is built against, then the
# manifest and the archive that the setup program embeds.
#
#   volmar_payload_tree     assembles ${VOLMAR_PAYLOAD_TREE_DIR}: a copy of payload/
#                           plus launcher/release-public.pem and
#                           launcher/launcher-config.json from the trust settings
#                           (cmake/trust.cmake), its PowerShell scripts signed
#                           when the build signs them (cmake/signing.cmake);
#                           ${VOLMAR_PAYLOAD_TREE_STAMP} is written when it is
#                           complete.
#   volmar_payload_archive  once volmar_launcher is built: puts it into the tree as
#                           launcher/VOLMAR-Launcher.exe, writes the manifest last,
#                           checks every rule of the payload's readers and packs
#                           ${VOLMAR_BUILT_PAYLOAD_ARCHIVE} deterministically.
#
# The release's sequence and launcher version come from cmake/release.cmake.

if(NOT DEFINED VOLMAR_RELEASE_PUBLIC_KEY_FILE OR NOT DEFINED VOLMAR_UPDATE_ORIGIN
   OR NOT DEFINED VOLMAR_RELEASE_KEY_ID)
  message(FATAL_ERROR "The payload build needs the launcher's trust settings "
                      "(cmake/trust.cmake must be included first)")
endif()

find_package(Python3 3.9 COMPONENTS Interpreter REQUIRED)

set(VOLMAR_PAYLOAD_SOURCE_DIR "${CMAKE_SOURCE_DIR}/payload")
set(VOLMAR_PAYLOAD_TREE_DIR "${CMAKE_BINARY_DIR}/payload/tree")
set(VOLMAR_PAYLOAD_TREE_STAMP "${CMAKE_BINARY_DIR}/payload/tree.stamp")
set(VOLMAR_BUILT_PAYLOAD_ARCHIVE "${CMAKE_BINARY_DIR}/payload/payload.zip")

set(_volmar_pack_tools
  "${CMAKE_SOURCE_DIR}/tools/assemble_payload.py"
  "${CMAKE_SOURCE_DIR}/tools/pack_payload.py"
  "${CMAKE_SOURCE_DIR}/tools/payload_rules.py"
  "${CMAKE_SOURCE_DIR}/tools/payload_zip.py")

# Byte-code caches appear when tests import the engines from payload/; they are
# never part of the payload (the assembly skips them too).
file(GLOB_RECURSE _volmar_payload_sources CONFIGURE_DEPENDS "${VOLMAR_PAYLOAD_SOURCE_DIR}/*")
list(FILTER _volmar_payload_sources EXCLUDE REGEX "/__pycache__/|\\.pyc$")
list(SORT _volmar_payload_sources)

# Everything that decides the tree besides the files' contents: which files there
# are and the trust values. A removed payload file or a changed origin changes this
# file, and so assembles the tree again; an unchanged one is not rewritten.
string(REPLACE ";" "\n" _volmar_payload_listing "${_volmar_payload_sources}")
set(_volmar_payload_signing "")
set(_volmar_payload_sign_arguments "")
set(_volmar_payload_sign_inputs "")
if(VOLMAR_SIGN_SCRIPTS)
  set(_volmar_payload_signing "scripts-signed ${VOLMAR_SIGN_SETTINGS}\n")
  set(_volmar_payload_sign_arguments
      --sign-scripts "${CMAKE_COMMAND}" "${CMAKE_SOURCE_DIR}/cmake/sign-file.cmake" ${VOLMAR_SIGN_SETTINGS})
  set(_volmar_payload_sign_inputs "${CMAKE_SOURCE_DIR}/cmake/sign-file.cmake")
  foreach(_file IN ITEMS "${VOLMAR_SIGN_PKCS12}" "${VOLMAR_SIGN_CERT}" "${VOLMAR_SIGN_KEY}")
    if(_file)
      list(APPEND _volmar_payload_sign_inputs "${_file}")
    endif()
  endforeach()
endif()
set(VOLMAR_PAYLOAD_INPUTS "${CMAKE_BINARY_DIR}/payload/inputs.txt")
file(CONFIGURE OUTPUT "${VOLMAR_PAYLOAD_INPUTS}" CONTENT
  "origin ${VOLMAR_UPDATE_ORIGIN}\nkey-id ${VOLMAR_RELEASE_KEY_ID}\npublic-key ${VOLMAR_RELEASE_PUBLIC_KEY_FILE}\n${_volmar_payload_signing}${_volmar_payload_listing}\n"
  @ONLY)

add_custom_command(
  OUTPUT "${VOLMAR_PAYLOAD_TREE_STAMP}"
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/assemble_payload.py"
          --source "${VOLMAR_PAYLOAD_SOURCE_DIR}"
          --tree "${VOLMAR_PAYLOAD_TREE_DIR}"
          --public-key "${VOLMAR_RELEASE_PUBLIC_KEY_FILE}"
          --origin "${VOLMAR_UPDATE_ORIGIN}"
          --key-id "${VOLMAR_RELEASE_KEY_ID}"
          --stamp "${VOLMAR_PAYLOAD_TREE_STAMP}"
          ${_volmar_payload_sign_arguments}
  DEPENDS ${_volmar_payload_sources} "${VOLMAR_PAYLOAD_INPUTS}" "${VOLMAR_RELEASE_PUBLIC_KEY_FILE}"
          ${_volmar_pack_tools} ${_volmar_payload_sign_inputs}
  COMMENT "Assembling the payload tree"
  VERBATIM)
add_custom_target(volmar_payload_tree DEPENDS "${VOLMAR_PAYLOAD_TREE_STAMP}")

# The archive needs the native launcher. While native-launcher/ is not part of the
# source tree there is nothing to pack, and the setup program says so itself.
if(EXISTS "${CMAKE_SOURCE_DIR}/native-launcher/CMakeLists.txt")
  add_custom_command(
    OUTPUT "${VOLMAR_BUILT_PAYLOAD_ARCHIVE}"
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/pack_payload.py"
            --tree "${VOLMAR_PAYLOAD_TREE_DIR}"
            --launcher "$<TARGET_FILE:volmar_launcher>"
            --sequence "${VOLMAR_RELEASE_SEQUENCE}"
            --version "${VOLMAR_LAUNCHER_VERSION}"
            --out "${VOLMAR_BUILT_PAYLOAD_ARCHIVE}"
            --write-tree
    DEPENDS volmar_launcher "${VOLMAR_PAYLOAD_TREE_STAMP}" ${_volmar_pack_tools}
    COMMENT "Writing the payload manifest and packing ${VOLMAR_BUILT_PAYLOAD_ARCHIVE}"
    VERBATIM)
  add_custom_target(volmar_payload_archive ALL DEPENDS "${VOLMAR_BUILT_PAYLOAD_ARCHIVE}")
  add_dependencies(volmar_payload_archive volmar_payload_tree)

  function(_volmar_payload_require_launcher)
    if(NOT TARGET volmar_launcher)
      message(FATAL_ERROR "The payload archive packs the native launcher, but "
                          "native-launcher/ defines no target volmar_launcher")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _volmar_payload_require_launcher)
endif()
