# Toolchain for the builds scripts/cross makes with zig's clang, its libc++ and each system's C
# library (musl, linked in statically) or libSystem stubs (macOS):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross/zig.cmake -DCORVANE_TARGET=<zig target>
#         -DCORVANE_ZIG_BIN=<directory of scripts/cross's compiler wrappers>
#         -DCORVANE_CROSS_PREFIX=<OpenSSL built for that target>
#         -DCORVANE_CROSS_HEADERS=<a directory holding include/boost and include/fmt>
#
# Boost and fmt are header-only here (CORVANE_HEADER_ONLY_DEPS), taken from
# CORVANE_CROSS_HEADERS, where scripts/cross links the build machine's copies: the build
# machine's own include directory must never be searched, or its glibc headers would shadow the
# target's.

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_TARGET CORVANE_ZIG_BIN CORVANE_CROSS_PREFIX
                                         CORVANE_CROSS_HEADERS)

if(CORVANE_TARGET MATCHES "-macos$")
  set(CMAKE_SYSTEM_NAME Darwin)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${CORVANE_TARGET}")

set(CMAKE_C_COMPILER ${CORVANE_ZIG_BIN}/${CORVANE_TARGET}-clang)
set(CMAKE_CXX_COMPILER ${CORVANE_ZIG_BIN}/${CORVANE_TARGET}-clang++)
set(CMAKE_AR ${CORVANE_ZIG_BIN}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_ZIG_BIN}/zig-ranlib CACHE FILEPATH "")
# Warnings are errors here too: these builds are the only check the other systems get.
set(CMAKE_CXX_FLAGS_INIT "-Werror")

set(CMAKE_FIND_ROOT_PATH ${CORVANE_CROSS_PREFIX} ${CORVANE_CROSS_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CORVANE_HEADER_ONLY_DEPS ON CACHE BOOL "" FORCE)
set(CORVANE_TESTS OFF CACHE BOOL "" FORCE)
