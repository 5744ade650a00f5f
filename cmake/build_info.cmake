# Writes the header `corvane version` reads the build's facts from: the version, the commit
# the sources were built at and the system the build is for. Run as a script at every build (src/cli/CMakeLists.txt), so a new
# commit is seen without configuring again; the header is only rewritten when its text changes,
# so an unchanged commit recompiles nothing and the one file that includes it is all a new
# commit recompiles.
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -DVERSION=<x.y.z> -DTARGET=<system>
#         -P build_info.cmake
#
# The commit is `git rev-parse --short HEAD` of the source tree, or "unknown" when git is
# missing or the sources are not the top of a git work tree (a tarball unpacked inside some
# other repository must not take that repository's commit).

set(commit unknown)
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE top_status
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top_real)
    if(top_real STREQUAL source_real)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                      WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status
                      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(commit ${head})
      endif()
    endif()
  endif()
endif()

set(text "#pragma once
// Written by cmake/build_info.cmake at build time; do not edit.
#define CORVANE_BUILD_VERSION \"${VERSION}\"
#define CORVANE_BUILD_COMMIT \"${commit}\"
#define CORVANE_BUILD_TARGET \"${TARGET}\"
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
