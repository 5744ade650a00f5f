# Warnings are errors on every build; the sanitizer build is a build type of its own so that
# one configure line selects it: -DCMAKE_BUILD_TYPE=Sanitize (ASan + UBSan) or Tsan.
add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Werror)
  # GCC 12 warns about its own coroutine frames and Asio internals under -O2.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-unused-private-field)
endif()

# Asio is compiled once (src/asio/asio.cpp), not in every translation unit.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
                        BOOST_ASIO_DISABLE_BOOST_COROUTINE)

set(_san "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Coroutine resumption calls through pointers UBSan's function check cannot see through.
  set(_san "${_san} -fno-sanitize=function")
endif()
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g ${_san}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "${_san}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "${_san}" CACHE STRING "" FORCE)
set(_tsan "-O1 -g -fsanitize=thread")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns that TSan does not model Asio's standalone fences; every hand-over between
  # threads here also goes through a mutex (Asio's scheduler, the stdin reader's queue), which
  # TSan does see.
  set(_tsan "${_tsan} -Wno-tsan")
endif()
set(CMAKE_CXX_FLAGS_TSAN "${_tsan}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
