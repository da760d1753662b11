# libdeflate: the whole-buffer inflater and the CRC-32 of the archive reader.
#
# Linux links Debian's own build (libdeflate-dev). Debian ships none for
# mingw-w64, so the Windows build compiles the same release from Debian's
# source package, which scripts/install-deps.sh fetches into .cache/libdeflate
# with `apt-get source`; its checksum is checked here before anything of it is
# compiled.
set(VOLMAR_LIBDEFLATE_VERSION 1.14)
set(VOLMAR_LIBDEFLATE_SHA256 89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac)
set(VOLMAR_LIBDEFLATE_TARBALL
    "${CMAKE_SOURCE_DIR}/.cache/libdeflate/libdeflate_${VOLMAR_LIBDEFLATE_VERSION}.orig.tar.gz"
    CACHE FILEPATH "Debian's libdeflate source tarball (the Windows build compiles it)")

if(NOT WIN32)
  find_path(VOLMAR_LIBDEFLATE_INCLUDE libdeflate.h)
  find_library(VOLMAR_LIBDEFLATE_LIBRARY deflate)
  if(NOT VOLMAR_LIBDEFLATE_INCLUDE OR NOT VOLMAR_LIBDEFLATE_LIBRARY)
    message(FATAL_ERROR "libdeflate not found (Debian package libdeflate-dev)")
  endif()
  add_library(volmar_libdeflate UNKNOWN IMPORTED)
  set_target_properties(volmar_libdeflate PROPERTIES
    IMPORTED_LOCATION "${VOLMAR_LIBDEFLATE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${VOLMAR_LIBDEFLATE_INCLUDE}")
  return()
endif()

if(NOT EXISTS "${VOLMAR_LIBDEFLATE_TARBALL}")
  message(FATAL_ERROR "${VOLMAR_LIBDEFLATE_TARBALL} is missing: scripts/install-deps.sh fetches it")
endif()
file(SHA256 "${VOLMAR_LIBDEFLATE_TARBALL}" _volmar_libdeflate_sum)
if(NOT _volmar_libdeflate_sum STREQUAL VOLMAR_LIBDEFLATE_SHA256)
  message(FATAL_ERROR "${VOLMAR_LIBDEFLATE_TARBALL}: SHA-256 ${_volmar_libdeflate_sum}, expected ${VOLMAR_LIBDEFLATE_SHA256}")
endif()
set(_volmar_libdeflate_root "${CMAKE_BINARY_DIR}/third_party/libdeflate-${VOLMAR_LIBDEFLATE_VERSION}")
if(NOT EXISTS "${_volmar_libdeflate_root}/libdeflate.h")
  file(ARCHIVE_EXTRACT INPUT "${VOLMAR_LIBDEFLATE_TARBALL}" DESTINATION "${CMAKE_BINARY_DIR}/third_party")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VOLMAR_LIBDEFLATE_TARBALL}")
# Only what decompression and the CRC-32 need, built as upstream's Makefile
# builds them (its own optimisation level; the CPU features are chosen at run
# time).
add_library(volmar_libdeflate STATIC
  "${_volmar_libdeflate_root}/lib/deflate_decompress.c"
  "${_volmar_libdeflate_root}/lib/crc32.c"
  "${_volmar_libdeflate_root}/lib/utils.c"
  "${_volmar_libdeflate_root}/lib/x86/cpu_features.c")
target_include_directories(volmar_libdeflate SYSTEM PUBLIC "${_volmar_libdeflate_root}")
target_compile_options(volmar_libdeflate PRIVATE -O2 -w)
