# The native launcher's test programs for the Wine tests; they use the
# launcher's own code. None of them is ever shipped.
#   volmar-launcher-handover-test.exe   see launcher_handover_test.cpp (the build's trust values)
#   update-test-launcher/VOLMAR-Launcher.exe
#       the launcher built from the same code, but trusting the release service
#       that the automatic-update test runs on 127.0.0.1: its origin, a key pair
#       made for this build folder as its primary key, a second one as its
#       backup key, and the test channel. update-test-trust/ holds both key
#       pairs and trust.json, from which the test signs.
#   VOLMAR-Setup-update-test-1.exe
#       release 1 as the automatic-update test installs it: the payload tree of
#       this build with that launcher, in a setup program.
if(TARGET volmar_launcher_core)
  add_executable(volmar-launcher-handover-test launcher_handover_test.cpp)
  target_compile_definitions(volmar-launcher-handover-test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(volmar-launcher-handover-test PRIVATE volmar_launcher_core shell32)

  set(VOLMAR_WINE_UPDATE_PORT 47613 CACHE STRING
      "Port on 127.0.0.1 of the Wine tests' release service, compiled into the update-test launcher")

  # volmar_update_test_key_pair(<private pem> <public pem>): a key pair of the
  # test release service, made once per build folder.
  function(volmar_update_test_key_pair private public)
    if(EXISTS "${public}")
      return()
    endif()
    get_filename_component(dir "${public}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    execute_process(
      COMMAND "${VOLMAR_OPENSSL_EXECUTABLE}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "${private}"
      RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(rc EQUAL 0)
      execute_process(COMMAND "${VOLMAR_OPENSSL_EXECUTABLE}" pkey -in "${private}" -pubout -out "${public}"
                      RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    endif()
    if(NOT rc EQUAL 0)
      file(REMOVE "${private}" "${public}")
      message(FATAL_ERROR "openssl could not make the update test's key pair: ${err}")
    endif()
  endfunction()

  # volmar_add_update_test_launcher(<target> <output folder> <sequence> <version>):
  # the launcher trusting the test release service, built as release <sequence>.
  function(volmar_add_update_test_launcher target out sequence version)
    # Two key pairs, primary and backup, for every launcher of the test release
    # service, wherever it is built.
    set(dir "${CMAKE_BINARY_DIR}/tests/wine/update-test-trust")
    set(private "${dir}/release-test-private.pem")
    set(public "${dir}/release-test-public.pem")
    set(backup_private "${dir}/release-test-backup-private.pem")
    set(backup_public "${dir}/release-test-backup-public.pem")
    volmar_update_test_key_pair("${private}" "${public}")
    volmar_update_test_key_pair("${backup_private}" "${backup_public}")
    # The names build_info_values.h.in reads, in this function's scope only
    # (the backup ones too: the build's own must not leak into this launcher).
    set(VOLMAR_UPDATE_ORIGIN "https://localhost:${VOLMAR_WINE_UPDATE_PORT}/")
    set(VOLMAR_RELEASE_KEY_ID "volmar-wine-update-test")
    set(VOLMAR_RELEASE_BACKUP_KEY_ID "volmar-wine-update-test-backup")
    set(VOLMAR_UPDATE_CHANNEL "beta")
    volmar_rsa_public_key_hex("${public}" VOLMAR_RELEASE_MODULUS_HEX VOLMAR_RELEASE_EXPONENT_HEX)
    volmar_rsa_public_key_hex("${backup_public}" VOLMAR_RELEASE_BACKUP_MODULUS_HEX VOLMAR_RELEASE_BACKUP_EXPONENT_HEX)
    set(trust_json_sequence "${VOLMAR_RELEASE_SEQUENCE}")
    set(VOLMAR_RELEASE_SEQUENCE "${sequence}")
    set(VOLMAR_LAUNCHER_VERSION "${version}")
    set(values "${CMAKE_CURRENT_BINARY_DIR}/${target}-build-info")
    configure_file("${CMAKE_SOURCE_DIR}/native-launcher/build_info_values.h.in" "${values}/build_info_values.h" @ONLY)
    file(WRITE "${dir}/trust.json.in"
      "{\"origin\": \"${VOLMAR_UPDATE_ORIGIN}\", \"port\": ${VOLMAR_WINE_UPDATE_PORT}, "
      "\"keyId\": \"${VOLMAR_RELEASE_KEY_ID}\", \"channel\": \"${VOLMAR_UPDATE_CHANNEL}\", "
      "\"sequence\": ${trust_json_sequence}, \"privateKey\": \"${private}\", \"publicKey\": \"${public}\", "
      "\"backupKeyId\": \"${VOLMAR_RELEASE_BACKUP_KEY_ID}\", \"backupPrivateKey\": \"${backup_private}\", "
      "\"backupPublicKey\": \"${backup_public}\"}\n")
    configure_file("${dir}/trust.json.in" "${dir}/trust.json" COPYONLY)

    # Only build_info.cpp differs: its BuildInfo() comes before the core
    # library's on the link line, so the library's copy is never pulled in (a
    # second copy would stop the link with a duplicate symbol).
    add_executable(${target} WIN32
      "${CMAKE_SOURCE_DIR}/native-launcher/main.cpp" "${CMAKE_SOURCE_DIR}/native-launcher/build_info.cpp")
    target_include_directories(${target} PRIVATE "${values}")
    target_link_libraries(${target} PRIVATE volmar_launcher_core)
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME VOLMAR-Launcher
      RUNTIME_OUTPUT_DIRECTORY "${out}")
  endfunction()
  volmar_add_update_test_launcher(volmar-update-test-launcher "${CMAKE_CURRENT_BINARY_DIR}/update-test-launcher"
                                  "${VOLMAR_RELEASE_SEQUENCE}" "${VOLMAR_LAUNCHER_VERSION}")

  if(VOLMAR_BUILD_TEST_SETUPS AND COMMAND volmar_add_setup_executable AND TARGET volmar_payload_archive)
    set(release1 "${CMAKE_CURRENT_BINARY_DIR}/update-test-release1.zip")
    # After the shipped archive: that step writes into the same tree.
    add_custom_command(
      OUTPUT "${release1}"
      COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/pack_payload.py"
              --tree "${VOLMAR_PAYLOAD_TREE_DIR}"
              --launcher "$<TARGET_FILE:volmar-update-test-launcher>"
              --sequence "${VOLMAR_RELEASE_SEQUENCE}"
              --version "${VOLMAR_LAUNCHER_VERSION}"
              --out "${release1}"
      DEPENDS volmar-update-test-launcher volmar_payload_archive "${VOLMAR_PAYLOAD_TREE_STAMP}"
              "${VOLMAR_BUILT_PAYLOAD_ARCHIVE}" "${CMAKE_SOURCE_DIR}/tools/pack_payload.py"
      COMMENT "Packing release 1 of the automatic-update test"
      VERBATIM)
    add_custom_target(volmar_update_test_release1 DEPENDS "${release1}")
    volmar_add_setup_executable(VOLMAR-Setup-update-test-1 "${release1}" DEPENDS volmar_update_test_release1)
  endif()
endif()
