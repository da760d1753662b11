# The release's identity. This is the one place where it is set: the payload
# manifest, the native launcher's compiled-in values and the update policy all
# take it from here.
set(VOLMAR_RELEASE_SEQUENCE 1 CACHE STRING "Release sequence number (monotonic)")
set(VOLMAR_LAUNCHER_VERSION "0.1.0" CACHE STRING "Launcher version of this release")
# Who the Windows programs' file properties name as their maker.
set(VOLMAR_COMPANY_NAME "VOLMAR" CACHE STRING "Company name in the programs' version information")
set(VOLMAR_COPYRIGHT "© VOLMAR" CACHE STRING "Copyright text in the programs' version information")

# When the release was built, Unix seconds. A launcher judges a release
# document's expiry by the release service's clock (the Date of its answer)
# unless that date lies before this time, when it goes by the player's clock;
# so it must never be later than the true time of the build. Taken from the
# sources, never from the clock of the machine that builds, so that the same
# sources give the same programs: VOLMAR_BUILT_AT when set, else the
# environment's SOURCE_DATE_EPOCH, else the commit time of HEAD, else the time
# this setting came in (sources without their history of their own). Read
# when CMake configures the build folder, as it does again after another
# commit or checkout.
set(VOLMAR_BUILT_AT "" CACHE STRING
    "When the release was built, Unix seconds (empty: SOURCE_DATE_EPOCH, else the commit time of HEAD)")
set(_volmar_built_at_fallback 1798918582)  # 2027-01-02T19:36:22Z
if(NOT VOLMAR_BUILT_AT STREQUAL "")
  set(VOLMAR_BUILT_AT_SECONDS "${VOLMAR_BUILT_AT}")
  set(_volmar_built_at_from "VOLMAR_BUILT_AT")
elseif(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(VOLMAR_BUILT_AT_SECONDS "$ENV{SOURCE_DATE_EPOCH}")
  set(_volmar_built_at_from "SOURCE_DATE_EPOCH")
else()
  # The history of these sources only: sources without their own (unpacked
  # from a tarball) inside another repository are not that one's commit.
  set(VOLMAR_BUILT_AT_SECONDS "")
  execute_process(COMMAND git rev-parse --show-toplevel WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  RESULT_VARIABLE _volmar_git_rc OUTPUT_VARIABLE _volmar_git_top
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${CMAKE_SOURCE_DIR}" _volmar_source_real)
  if(_volmar_git_rc EQUAL 0 AND NOT _volmar_git_top STREQUAL "")
    file(REAL_PATH "${_volmar_git_top}" _volmar_git_top)
  endif()
  if(_volmar_git_rc EQUAL 0 AND _volmar_git_top STREQUAL _volmar_source_real)
    # Without the signature lines that a user's log.showSignature would
    # print before the time.
    execute_process(COMMAND git log -1 --no-show-signature --format=%ct WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    RESULT_VARIABLE _volmar_git_rc OUTPUT_VARIABLE VOLMAR_BUILT_AT_SECONDS
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Another commit or checkout configures the folder again, so that its
    # build carries that commit's time as a fresh folder's would.
    execute_process(COMMAND git symbolic-ref -q HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE _volmar_git_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(_volmar_git_paths --git-path HEAD --git-path logs/HEAD --git-path packed-refs)
    if(NOT _volmar_git_ref STREQUAL "")
      list(APPEND _volmar_git_paths --git-path "${_volmar_git_ref}")
    endif()
    execute_process(COMMAND git rev-parse ${_volmar_git_paths} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE _volmar_git_files OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" _volmar_git_files "${_volmar_git_files}")
    foreach(_volmar_git_file IN LISTS _volmar_git_files)
      get_filename_component(_volmar_git_file "${_volmar_git_file}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      if(EXISTS "${_volmar_git_file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_volmar_git_file}")
      endif()
    endforeach()
  endif()
  set(_volmar_built_at_from "the commit time of HEAD")
  if(NOT _volmar_git_rc EQUAL 0 OR NOT VOLMAR_BUILT_AT_SECONDS MATCHES "^[0-9]+$")
    set(VOLMAR_BUILT_AT_SECONDS "${_volmar_built_at_fallback}")
    set(_volmar_built_at_from "the fixed fallback, without a commit history")
  endif()
endif()
# Digits only, at most 12 (any time before the year 33658: far inside a signed
# 64-bit count), and without leading zeros, which C++ would read as octal.
string(LENGTH "${VOLMAR_BUILT_AT_SECONDS}" _volmar_built_at_digits)
if(NOT VOLMAR_BUILT_AT_SECONDS MATCHES "^[0-9]+$" OR _volmar_built_at_digits GREATER 12)
  message(FATAL_ERROR "${_volmar_built_at_from} must be Unix seconds (1 to 12 digits), not '${VOLMAR_BUILT_AT_SECONDS}'")
endif()
string(REGEX REPLACE "^0+([0-9])" "\\1" VOLMAR_BUILT_AT_SECONDS "${VOLMAR_BUILT_AT_SECONDS}")
message(STATUS "Built at ${VOLMAR_BUILT_AT_SECONDS} (from ${_volmar_built_at_from})")
