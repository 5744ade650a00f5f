# The JSON reader's libFuzzer target; included by tests/fuzz/CMakeLists.txt when CORVANE_FUZZ
# is on (clang only). The library sources are compiled into the target again, instrumented,
# because libFuzzer can only steer by coverage it can see.
add_executable(json_parse_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/json_parse_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/json/parse.cpp
  ${PROJECT_SOURCE_DIR}/src/json/record.cpp
  ${PROJECT_SOURCE_DIR}/src/json/write.cpp
  ${PROJECT_SOURCE_DIR}/src/text/quote.cpp
  ${PROJECT_SOURCE_DIR}/src/text/duration.cpp)
target_include_directories(json_parse_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(json_parse_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(json_parse_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(json_parse_fuzz PRIVATE corvane_error Boost::json)
