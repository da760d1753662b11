# volmar_link_shared_or_archive(<target> <PUBLIC|PRIVATE> <shared library target> <archive file name>)
#
# Links <target> with the shared library, except into a program that sets the
# property VOLMAR_LINK_STATIC (one linked whole, with no shared library to
# load at its start): that program takes the library's static archive, where
# the system has one.
function(volmar_link_shared_or_archive target scope shared archive)
  string(MAKE_C_IDENTIFIER "VOLMAR_ARCHIVE_${archive}" found)
  find_library(${found} NAMES ${archive})
  if(${found})
    target_link_libraries(${target} ${scope}
      "$<IF:$<BOOL:$<TARGET_PROPERTY:VOLMAR_LINK_STATIC>>,${${found}},${shared}>")
  else()
    target_link_libraries(${target} ${scope} ${shared})
  endif()
endfunction()
