# ISA-L: the streaming inflater and the CRC-32 of the archive reader
# (<isa-l/igzip_lib.h>, <isa-l/crc.h>), as the target volmar_isal.
#
# Both builds compile the same release from Debian's source package, which
# scripts/install-deps.sh fetches into .cache/libisal with `apt-get source`;
# its checksum is checked here before anything of it is extracted. Debian
# ships no build for mingw-w64, and its Linux build is a shared library only,
# while the programs that stand for the setup program are linked whole.
# Upstream's own makefile builds it (its assembler kernels need nasm), as a
# static library.
set(VOLMAR_ISAL_VERSION 2.30.0)
set(VOLMAR_ISAL_SHA256 f363f1be3d657d5676cef5253ee2233e60116e2fa9c9de86881185bf81e0e4b8)
set(VOLMAR_ISAL_TARBALL
    "${CMAKE_SOURCE_DIR}/.cache/libisal/libisal_${VOLMAR_ISAL_VERSION}.orig.tar.xz"
    CACHE FILEPATH "Debian's ISA-L source tarball")

find_program(VOLMAR_NASM nasm)
if(NOT VOLMAR_NASM)
  message(FATAL_ERROR "nasm not found (Debian package nasm): ISA-L's inflater is assembled with it")
endif()
if(NOT EXISTS "${VOLMAR_ISAL_TARBALL}")
  message(FATAL_ERROR "${VOLMAR_ISAL_TARBALL} is missing: scripts/install-deps.sh fetches it")
endif()
file(SHA256 "${VOLMAR_ISAL_TARBALL}" _volmar_isal_sum)
if(NOT _volmar_isal_sum STREQUAL VOLMAR_ISAL_SHA256)
  message(FATAL_ERROR "${VOLMAR_ISAL_TARBALL}: SHA-256 ${_volmar_isal_sum}, expected ${VOLMAR_ISAL_SHA256}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VOLMAR_ISAL_TARBALL}")

# Extracted beside and then renamed into place, so that a configure step
# killed halfway leaves no half tree that a later one would take as whole.
set(_volmar_isal_root "${CMAKE_BINARY_DIR}/third_party/libisal-${VOLMAR_ISAL_VERSION}")
if(NOT EXISTS "${_volmar_isal_root}")
  set(_volmar_isal_partial "${CMAKE_BINARY_DIR}/third_party/libisal-extracting")
  file(REMOVE_RECURSE "${_volmar_isal_partial}")
  file(ARCHIVE_EXTRACT INPUT "${VOLMAR_ISAL_TARBALL}" DESTINATION "${_volmar_isal_partial}")
  file(RENAME "${_volmar_isal_partial}/libisal-${VOLMAR_ISAL_VERSION}" "${_volmar_isal_root}")
  file(REMOVE_RECURSE "${_volmar_isal_partial}")
endif()

# The public headers under the name the sources include them by
# (<isa-l/igzip_lib.h>), as Debian installs them; nothing else of the
# source tree is on the include path.
set(_volmar_isal_include "${CMAKE_BINARY_DIR}/third_party/libisal-include")
file(GLOB _volmar_isal_headers "${_volmar_isal_root}/include/*.h")
file(COPY ${_volmar_isal_headers} DESTINATION "${_volmar_isal_include}/isa-l")

# Only the inflater's and deflater's unit (the CRC unit comes with it), with
# the compiler and archiver of this build. Upstream's rule for the
# library leaves out debug information and chooses the CPU's kernels at run
# time; have_threads is set so that it skips the threads probe, which only
# upstream's sample programs need.
set(_volmar_isal_library "${CMAKE_BINARY_DIR}/third_party/libisal-${VOLMAR_ISAL_VERSION}.a")
include(${CMAKE_CURRENT_LIST_DIR}/inner-make.cmake)
# It runs only while the library is missing, and then from no object of an
# earlier run: one that a killed run left cut short is still newer than its
# source, so upstream's makefile would take it and archive it as it is.
# The library comes into its place only by a rename once it is whole: the
# archiver writes into the file it makes, which a run killed meanwhile would
# leave as if it were done.
# Upstream takes the host's object format unless told the target's.
if(WIN32)
  set(_volmar_isal_arch arch=mingw)
  set(_volmar_isal_for "mingw-w64")
else()
  set(_volmar_isal_arch "")
  set(_volmar_isal_for "${CMAKE_SYSTEM_NAME}")
endif()
# A compiler given with a launcher or flags in front of it (CC="ccache gcc")
# is held by CMake as the program and the rest, which go together.
add_custom_command(
  OUTPUT "${_volmar_isal_library}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf bin
  COMMAND ${VOLMAR_INNER_MAKE} -f Makefile.unx lib
          ${_volmar_isal_arch} units=igzip
          "CC=${CMAKE_C_COMPILER}${CMAKE_C_COMPILER_ARG1}" "AR=${CMAKE_AR}" "AS=${VOLMAR_NASM}"
          have_threads=
  COMMAND "${CMAKE_COMMAND}" -E rename bin/isa-l.a "${_volmar_isal_library}"
  WORKING_DIRECTORY "${_volmar_isal_root}"
  COMMENT "Building ISA-L ${VOLMAR_ISAL_VERSION} (static, ${_volmar_isal_for})"
  VERBATIM)
add_custom_target(volmar_isal_build DEPENDS "${_volmar_isal_library}")

add_library(volmar_isal STATIC IMPORTED)
set_target_properties(volmar_isal PROPERTIES
  IMPORTED_LOCATION "${_volmar_isal_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${_volmar_isal_include}")
add_dependencies(volmar_isal volmar_isal_build)
