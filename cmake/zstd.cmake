# zstd: the binary patches of delta payloads (<zstd.h>), as the target
# volmar_zstd, one release for both builds.
#
# The Linux build takes Debian's libzstd-dev: its shared library, or its
# static archive for a program linked whole (VOLMAR_LINK_STATIC).
#
# Debian ships no mingw-w64 build of it, so the cross build compiles the very
# release that libzstd-dev was built from: Debian's source package, which
# scripts/install-deps.sh fetches into .cache/libzstd with `apt-get source`,
# with Debian's own patches applied (the security update fixes the
# decompressor, which is what reads a delta on the player's machine). Both
# tarballs' checksums are checked here before anything of them is used.
# Upstream's makefile compiles the compressor and the decompressor, without
# the dictionary builder, the legacy formats or threads, into a static library.
set(VOLMAR_ZSTD_VERSION 1.5.4)
set(VOLMAR_ZSTD_DEBIAN_VERSION 1.5.4+dfsg2-5+deb12u1)

# The source build on Linux too only for the tests of this rule.
option(VOLMAR_ZSTD_FROM_SOURCE "Compile zstd from Debian's source package (always for Windows)" OFF)
if(NOT WIN32 AND NOT VOLMAR_ZSTD_FROM_SOURCE)
  find_path(VOLMAR_ZSTD_INCLUDE zstd.h)
  find_library(VOLMAR_ZSTD_SHARED NAMES zstd)
  if(NOT VOLMAR_ZSTD_INCLUDE OR NOT VOLMAR_ZSTD_SHARED)
    message(FATAL_ERROR "zstd not found (Debian package libzstd-dev)")
  endif()
  add_library(volmar_zstd INTERFACE)
  target_include_directories(volmar_zstd SYSTEM INTERFACE "${VOLMAR_ZSTD_INCLUDE}")
  include("${CMAKE_CURRENT_LIST_DIR}/static-archives.cmake")
  volmar_link_shared_or_archive(volmar_zstd INTERFACE "${VOLMAR_ZSTD_SHARED}" libzstd.a)
  return()
endif()

set(VOLMAR_ZSTD_ORIG_SHA256 8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953)
set(VOLMAR_ZSTD_DEBIAN_SHA256 3fc65ef89cc6f2e0e31846122fa93b0ec2ad6e0c3a18480d82fc4ecfbf7fb5d4)
set(VOLMAR_ZSTD_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.cache/libzstd"
    CACHE PATH "Debian's zstd source package (both tarballs)")
set(_volmar_zstd_orig "${VOLMAR_ZSTD_SOURCE_DIR}/libzstd_1.5.4+dfsg2.orig.tar.xz")
set(_volmar_zstd_debian "${VOLMAR_ZSTD_SOURCE_DIR}/libzstd_${VOLMAR_ZSTD_DEBIAN_VERSION}.debian.tar.xz")

foreach(_volmar_zstd_part orig debian)
  string(TOUPPER "${_volmar_zstd_part}" _volmar_zstd_key)
  set(_volmar_zstd_file "${_volmar_zstd_${_volmar_zstd_part}}")
  if(NOT EXISTS "${_volmar_zstd_file}")
    message(FATAL_ERROR "${_volmar_zstd_file} is missing: scripts/install-deps.sh fetches it")
  endif()
  file(SHA256 "${_volmar_zstd_file}" _volmar_zstd_sum)
  if(NOT _volmar_zstd_sum STREQUAL VOLMAR_ZSTD_${_volmar_zstd_key}_SHA256)
    message(FATAL_ERROR "${_volmar_zstd_file}: SHA-256 ${_volmar_zstd_sum}, expected ${VOLMAR_ZSTD_${_volmar_zstd_key}_SHA256}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_volmar_zstd_file}")
endforeach()

find_program(VOLMAR_PATCH patch)
if(NOT VOLMAR_PATCH)
  message(FATAL_ERROR "patch not found (Debian package patch): Debian's changes to zstd are applied with it")
endif()

# Extracted and patched beside, then renamed into place, so that a configure
# step killed halfway leaves no half tree, or a tree without all of Debian's
# patches, that a later one would take as whole.
set(_volmar_zstd_root "${CMAKE_BINARY_DIR}/third_party/libzstd-${VOLMAR_ZSTD_DEBIAN_VERSION}")
if(NOT EXISTS "${_volmar_zstd_root}")
  set(_volmar_zstd_partial "${CMAKE_BINARY_DIR}/third_party/libzstd-extracting")
  file(REMOVE_RECURSE "${_volmar_zstd_partial}")
  file(ARCHIVE_EXTRACT INPUT "${_volmar_zstd_orig}" DESTINATION "${_volmar_zstd_partial}")
  set(_volmar_zstd_tree "${_volmar_zstd_partial}/zstd-${VOLMAR_ZSTD_VERSION}")
  file(ARCHIVE_EXTRACT INPUT "${_volmar_zstd_debian}" DESTINATION "${_volmar_zstd_tree}")
  # Debian's patches in the order of its series, as dpkg-source applies them.
  file(STRINGS "${_volmar_zstd_tree}/debian/patches/series" _volmar_zstd_series REGEX "^[^#]")
  foreach(_volmar_zstd_patch IN LISTS _volmar_zstd_series)
    string(STRIP "${_volmar_zstd_patch}" _volmar_zstd_patch)
    execute_process(
      COMMAND "${VOLMAR_PATCH}" -p1 -s -N --no-backup-if-mismatch
              -i "debian/patches/${_volmar_zstd_patch}"
      WORKING_DIRECTORY "${_volmar_zstd_tree}"
      RESULT_VARIABLE _volmar_zstd_patched
      OUTPUT_VARIABLE _volmar_zstd_patch_output
      ERROR_VARIABLE _volmar_zstd_patch_output)
    if(NOT _volmar_zstd_patched EQUAL 0)
      message(FATAL_ERROR "zstd: Debian's patch ${_volmar_zstd_patch} does not apply: ${_volmar_zstd_patch_output}")
    endif()
  endforeach()
  file(RENAME "${_volmar_zstd_tree}" "${_volmar_zstd_root}")
  file(REMOVE_RECURSE "${_volmar_zstd_partial}")
endif()

# Only the public headers are on the include path, none of the library's own.
set(_volmar_zstd_include "${CMAKE_BINARY_DIR}/third_party/libzstd-include")
file(COPY "${_volmar_zstd_root}/lib/zstd.h" "${_volmar_zstd_root}/lib/zstd_errors.h"
     DESTINATION "${_volmar_zstd_include}")

set(_volmar_zstd_library "${CMAKE_BINARY_DIR}/third_party/libzstd-${VOLMAR_ZSTD_DEBIAN_VERSION}.a")
include(${CMAKE_CURRENT_LIST_DIR}/inner-make.cmake)
# As for ISA-L: it runs only while the library is missing, from no object of
# an earlier run (one that a killed run left cut short would be newer than its
# source and taken as it is), and the library comes into its place only by a
# rename once it is whole. Upstream's static library is single-threaded
# unless asked otherwise; its x86-64 assembler kernel compiles to nothing for
# Windows targets, where upstream keeps to the C decoder.
if(WIN32)
  set(_volmar_zstd_for "mingw-w64")
else()
  set(_volmar_zstd_for "${CMAKE_SYSTEM_NAME}")
endif()
add_custom_command(
  OUTPUT "${_volmar_zstd_library}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf obj libzstd.a
  COMMAND ${VOLMAR_INNER_MAKE} libzstd.a
          ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LEGACY_SUPPORT=0
          "CC=${CMAKE_C_COMPILER}${CMAKE_C_COMPILER_ARG1}" "AR=${CMAKE_AR}"
  COMMAND "${CMAKE_COMMAND}" -E rename libzstd.a "${_volmar_zstd_library}"
  WORKING_DIRECTORY "${_volmar_zstd_root}/lib"
  COMMENT "Building zstd ${VOLMAR_ZSTD_DEBIAN_VERSION} (static, ${_volmar_zstd_for})"
  VERBATIM)
add_custom_target(volmar_zstd_build DEPENDS "${_volmar_zstd_library}")

add_library(volmar_zstd STATIC IMPORTED)
set_target_properties(volmar_zstd PROPERTIES
  IMPORTED_LOCATION "${_volmar_zstd_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${_volmar_zstd_include}")
add_dependencies(volmar_zstd volmar_zstd_build)
