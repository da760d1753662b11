# Delay-loaded system DLLs of the Windows programs.
#
# Windows looks for a DLL that is not one of its known DLLs in the program's own
# folder first. The setup program is started from the Downloads folder, where any
# web site can leave a bcrypt.dll: in the import table, such a DLL would run its
# code before our first line. So the programs import only known DLLs directly and
# reach bcrypt and winhttp through delay-load import libraries: the loader maps
# them at the first call, by which time the program has restricted the DLL search
# to System32 (platform::RestrictDllSearch, the first thing main does), and a
# delay-load hook beside it takes each of them from System32 in any case.
#
# volmar_delay_import(<dll>) makes the IMPORTED library volmar_delay_<dll> from
# the toolchain's own import library: every function it exports, delay-loaded.

function(volmar_delay_import dll)
  set(target volmar_delay_${dll})
  if(TARGET ${target})
    return()
  endif()
  find_library(import_lib_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
  set(out "${CMAKE_BINARY_DIR}/delayload")
  file(MAKE_DIRECTORY "${out}")
  execute_process(COMMAND "${CMAKE_NM}" -g "${import_lib_${dll}}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "${CMAKE_NM} could not list ${import_lib_${dll}}")
  endif()
  string(REGEX MATCHALL "[ID] __imp_[A-Za-z0-9_]+" imports "${symbols}")
  set(names "")
  foreach(entry IN LISTS imports)
    string(REGEX REPLACE "^[ID] __imp_" "" name "${entry}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  if(NOT names)
    message(FATAL_ERROR "No exports found in ${import_lib_${dll}}")
  endif()
  list(JOIN names "\n  " body)
  file(WRITE "${out}/${dll}.def" "LIBRARY ${dll}.dll\nEXPORTS\n  ${body}\n")
  # Relative names, run inside the folder: dlltool names its symbols after the
  # output path, and the programs' bytes must not depend on the build folder.
  execute_process(
    COMMAND "${CMAKE_DLLTOOL}" --input-def ${dll}.def --dllname ${dll}.dll --output-delaylib lib${dll}-delay.a
    WORKING_DIRECTORY "${out}"
    RESULT_VARIABLE dlltool_result ERROR_VARIABLE dlltool_error)
  if(NOT dlltool_result EQUAL 0)
    message(FATAL_ERROR "dlltool could not make the delay-load library of ${dll}: ${dlltool_error}")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${out}/lib${dll}-delay.a")
endfunction()

if(WIN32)
  if(NOT CMAKE_DLLTOOL OR NOT CMAKE_NM)
    message(FATAL_ERROR "The Windows build needs the toolchain's dlltool and nm")
  endif()
  volmar_delay_import(bcrypt)
  volmar_delay_import(winhttp)
endif()
