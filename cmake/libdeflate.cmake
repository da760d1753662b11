# libdeflate: the whole-buffer inflater that the benchmarks' floor
# (zip-inflate --whole) measures the archive reader against. Nothing that
# ships uses it, so only the Linux benchmarks link it: Debian's own build
# (libdeflate-dev).
find_path(VOLMAR_LIBDEFLATE_INCLUDE libdeflate.h)
find_library(VOLMAR_LIBDEFLATE_LIBRARY deflate)
if(NOT VOLMAR_LIBDEFLATE_INCLUDE OR NOT VOLMAR_LIBDEFLATE_LIBRARY)
  message(FATAL_ERROR "libdeflate not found (Debian package libdeflate-dev)")
endif()
add_library(volmar_libdeflate UNKNOWN IMPORTED)
set_target_properties(volmar_libdeflate PROPERTIES
  IMPORTED_LOCATION "${VOLMAR_LIBDEFLATE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VOLMAR_LIBDEFLATE_INCLUDE}")
