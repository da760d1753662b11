# volmar_add_windows_resources(<target> <file name> <description>)
#
# Gives a Windows program its application manifest (asInvoker, Windows 10/11,
# per-monitor DPI awareness, long paths, common controls 6), the VOLMAR icon and
# version information from the release settings (cmake/release.cmake): product
# VOLMAR, file and product version <launcher version>.<release sequence>, the
# company and copyright build settings.

set(VOLMAR_RESOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/windows")
set(VOLMAR_ICON_FILE "${CMAKE_SOURCE_DIR}/payload/launcher/assets/VOLMAR.ico" CACHE FILEPATH
    "Icon of the Windows programs")

function(volmar_add_windows_resources target filename description)
  if(NOT WIN32)
    return()
  endif()
  # "1.2.3" or "1.2.3-beta": the three numbers, then the release sequence.
  if(NOT VOLMAR_LAUNCHER_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "VOLMAR_LAUNCHER_VERSION must start with three numbers: ${VOLMAR_LAUNCHER_VERSION}")
  endif()
  set(numbers ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${VOLMAR_RELEASE_SEQUENCE})
  foreach(n IN LISTS numbers)
    if(n GREATER 65535)
      message(FATAL_ERROR "A version number of the Windows programs is above 65535: ${n}")
    endif()
  endforeach()
  list(JOIN numbers "." VOLMAR_NUMERIC_VERSION)
  list(JOIN numbers "," VOLMAR_VERSION_COMMAS)
  # Texts inside the resource script's quotes: a quote doubles, a backslash too.
  foreach(pair "COMPANY;VOLMAR_COMPANY_NAME" "COPYRIGHT;VOLMAR_COPYRIGHT" "DESCRIPTION;description")
    list(GET pair 0 key)
    list(GET pair 1 var)
    string(REPLACE "\\" "\\\\" value "${${var}}")
    string(REPLACE "\"" "\"\"" value "${value}")
    set(VOLMAR_RC_${key} "${value}")
  endforeach()
  get_filename_component(VOLMAR_RESOURCE_NAME "${filename}" NAME_WLE)
  set(VOLMAR_RESOURCE_FILENAME "${filename}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.resources")
  set(VOLMAR_RESOURCE_MANIFEST "${out}/app.manifest")
  set(VOLMAR_RESOURCE_ICON "${VOLMAR_ICON_FILE}")
  configure_file("${VOLMAR_RESOURCE_DIR}/app.manifest" "${out}/app.manifest" @ONLY)
  configure_file("${VOLMAR_RESOURCE_DIR}/resources.rc.in" "${out}/resources.rc" @ONLY)
  target_sources(${target} PRIVATE "${out}/resources.rc")
  set_source_files_properties("${out}/resources.rc" PROPERTIES
    OBJECT_DEPENDS "${out}/app.manifest;${VOLMAR_ICON_FILE}")
endfunction()
