# The HTTP response reader's libFuzzer target; for tests/fuzz/CMakeLists.txt when CORVANE_FUZZ is
# on (clang only). The sources under test are compiled into the target again, instrumented,
# because libFuzzer can only steer by coverage it can see. Corpus: http_response_corpus/.
add_executable(http_response_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/http_response_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/http/error.cpp
  ${PROJECT_SOURCE_DIR}/src/http/headers.cpp
  ${PROJECT_SOURCE_DIR}/src/http/response_reader.cpp)
target_include_directories(http_response_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(http_response_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(http_response_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(http_response_fuzz PRIVATE corvane_error corvane_text fmt::fmt)
