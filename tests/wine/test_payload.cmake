# volmar_add_test_payload(<archive> [<script arguments>...])
#
# A build step that writes the small test payload of make_test_payload.py at
# <archive>; further arguments go to the script (--flip-byte N changes one byte
# of the first entry's data). The setup unit tests and the Wine tests both use it.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

function(volmar_add_test_payload archive)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/make_test_payload.py")
  get_filename_component(name "${archive}" NAME)
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND "${Python3_EXECUTABLE}" "${script}" "${archive}" ${ARGN}
    DEPENDS "${script}"
    COMMENT "Writing the test payload ${name}"
    VERBATIM)
endfunction()
