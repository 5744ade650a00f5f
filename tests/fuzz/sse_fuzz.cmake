# The code-execution event-stream fold under runtime input, with image extraction and the JSON
# writing of the result. Corpus: sse_corpus/.
corvane_add_fuzzer(sse_parser_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_parser_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/mcp/codeexec.cpp
          ${PROJECT_SOURCE_DIR}/src/json/parse.cpp
          ${PROJECT_SOURCE_DIR}/src/json/record.cpp
          ${PROJECT_SOURCE_DIR}/src/json/write.cpp
  LIBS corvane_error corvane_text corvane_asio Boost::json fmt::fmt)
