# volmar_add_setup_executable(<target> <archive> [DIGEST_OVERRIDE <hex> | DIGEST_OF <file>]
#                             [DEPENDS <targets...>])
#
# A setup program around one payload archive. One build step reads the archive
# and writes both the assembler file that carries its bytes and the header with
# its SHA-256, so the two always come from the same file; the step runs again
# whenever the archive changes. DIGEST_OVERRIDE replaces the digest, DIGEST_OF
# takes it from another file: only test builds use them, to get a program whose
# digest does not match its payload.
# DEPENDS names targets that produce the archive.
function(volmar_add_setup_executable target archive)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DIGEST_OVERRIDE;DIGEST_OF" "DEPENDS")
  set(source_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(script "${source_dir}/embed_payload.cmake")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.embed")
  set(override_arg "")
  set(digest_source "")
  if(arg_DIGEST_OVERRIDE)
    set(override_arg "-DDIGEST_OVERRIDE=${arg_DIGEST_OVERRIDE}")
  elseif(arg_DIGEST_OF)
    set(override_arg "-DDIGEST_OF=${arg_DIGEST_OF}")
    set(digest_source "${arg_DIGEST_OF}")
  endif()
  add_custom_command(
    OUTPUT "${out}/payload_blob.S" "${out}/expected_payload_digest.h"
    COMMAND "${CMAKE_COMMAND}" "-DARCHIVE=${archive}" "-DOUT_DIR=${out}" ${override_arg}
            -P "${script}"
    DEPENDS "${archive}" ${digest_source} "${script}" ${arg_DEPENDS}
    COMMENT "Embedding ${archive} in ${target}"
    VERBATIM)
  set_source_files_properties("${out}/payload_blob.S" PROPERTIES OBJECT_DEPENDS "${archive}")

  add_executable(${target}
    "${source_dir}/main.cpp"
    "${source_dir}/run.cpp"
    "${source_dir}/embedded.cpp"
    "${out}/payload_blob.S"
    "${out}/expected_payload_digest.h")
  target_include_directories(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE volmar_setup_core)
  if(WIN32)
    # A Windows GUI program: no console window of its own.
    target_link_options(${target} PRIVATE -mwindows)
    volmar_add_windows_resources(${target} "${target}.exe" "VOLMAR Setup")
    # After the link, which embeds the payload.
    volmar_sign_after_link(${target})
  endif()
endfunction()
