# How the program links its libraries.
#
# Every build, Release and the .deb included, links the system's shared OpenSSL, Boost.JSON/URL
# and fmt: the program holds a device key and talks TLS to the internet, so a security update
# of OpenSSL must reach it the day the system installs it, and the package depends on those
# libraries' packages (dpkg-shlibdeps) as a distribution expects.
#
# CORVANE_STATIC_DEPS=ON links OpenSSL, Boost.JSON/URL, fmt (compiled in from its headers),
# libstdc++ and libgcc into the program instead, leaving only the C library shared: for a
# portable tarball, and a faster start (most of the time of a short command like
# `corvane status` goes to the dynamic loader: ten shared libraries, thousands of C++ symbol
# lookups and a copy of every page of pointer tables it relocates; bench/RESULTS.md has the
# figures). Such a binary must be rebuilt for every OpenSSL security update. The program stays
# position-independent by default: its own image keeps its random address, at the price of the
# ~100 pages it relocates at every start (CORVANE_PIE=OFF trades that away).
option(CORVANE_STATIC_DEPS
       "Link OpenSSL, Boost, fmt and the C++ runtime into the program (only libc stays shared)"
       OFF)
option(CORVANE_PIE
       "Build the program position-independent (its own image randomised, at ~100 page copies \
per start when CORVANE_STATIC_DEPS is on)"
       ON)
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" CORVANE_LINKER_HAS_RELR)

if(CORVANE_STATIC_DEPS)
  # Read by find_package(OpenSSL) and find_package(Boost), which come after.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(Boost_USE_STATIC_LIBS ON)
endif()
# FindOpenSSL keeps what it found in the cache: forget a library of the other kind, so that
# switching the option (or an older build tree) takes effect.
foreach(_corvane_lib OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  if(${_corvane_lib})
    string(REGEX MATCH "\\.a$" _corvane_is_archive "${${_corvane_lib}}")
    if((CORVANE_STATIC_DEPS AND NOT _corvane_is_archive) OR
       (NOT CORVANE_STATIC_DEPS AND _corvane_is_archive))
      unset(${_corvane_lib} CACHE)
    endif()
  endif()
endforeach()

# CORVANE_HEADER_ONLY_DEPS=ON compiles Boost.JSON/URL and fmt from their headers into the
# program instead of linking the system's libraries, which were built against libstdc++: it is
# how the program builds against another C++ library (libc++, the one macOS has; scripts/test's
# libcxx stage). OpenSSL is a C library and is linked as usual.
option(CORVANE_HEADER_ONLY_DEPS
       "Compile Boost.JSON/URL and fmt from their headers (for a build with libc++)" OFF)

# Boost::json and Boost::url as one library compiled from Boost's own sources. Called once
# Boost's headers are found.
function(corvane_boost_from_sources)
  add_library(corvane_boost_sources STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_sources.cpp)
  target_link_libraries(corvane_boost_sources PUBLIC Boost::headers)
  add_library(Boost::json ALIAS corvane_boost_sources)
  add_library(Boost::url ALIAS corvane_boost_sources)
endfunction()

# A build for another system (cmake/cross/zig.cmake) takes Boost's and fmt's headers from its
# own header directory, not through the build machine's CMake packages, whose targets name the
# build machine's include directory and libraries. Boost must be the version the program is
# written against, as find_package checks for the native build.
function(corvane_cross_header_deps)
  find_path(CORVANE_BOOST_INCLUDE boost/version.hpp REQUIRED)
  find_path(CORVANE_FMT_INCLUDE fmt/format.h REQUIRED)
  file(STRINGS ${CORVANE_BOOST_INCLUDE}/boost/version.hpp _version
       REGEX "^#define BOOST_VERSION [0-9]+")
  if(NOT _version MATCHES " 1081[0-9][0-9]$")
    message(FATAL_ERROR "Boost 1.81 is needed, ${CORVANE_BOOST_INCLUDE} has ${_version}")
  endif()
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_BOOST_INCLUDE})
  add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_FMT_INCLUDE}
                        INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endfunction()

# Debian ships fmt as a shared library only: its header-only form puts the little of it we use
# into our own objects, and --as-needed then drops libfmt.so from the program. Called once
# fmt is found.
function(corvane_static_fmt)
  if(CORVANE_STATIC_DEPS OR CORVANE_HEADER_ONLY_DEPS)
    set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  endif()
endfunction()

# Link options for an executable that is started often (the program, and the sample MCP
# server the benchmarks compare).
function(corvane_link_lean target)
  if(APPLE)
    # The Mach-O linker's name for dropping unused sections.
    target_link_options(${target} PRIVATE -Wl,-dead_strip)
  else()
    target_link_options(${target} PRIVATE -Wl,-O1,--as-needed,--gc-sections)
  endif()
  if(CORVANE_STATIC_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    if(NOT CORVANE_PIE)
      target_link_options(${target} PRIVATE -no-pie)
    elseif(CORVANE_LINKER_HAS_RELR)
      # Nearly all of those relocations are relative: packed, their table shrinks from 570 KiB
      # that the loader reads at every start to 7 KiB.
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
