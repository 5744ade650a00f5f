# The MCP layer's framing and dispatcher under client input: any bytes on standard input, with
# the sample tools' schemas registered. Corpus: jsonrpc_corpus/.
corvane_add_fuzzer(jsonrpc_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jsonrpc_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/mcp/protocol/dispatcher.cpp
          ${PROJECT_SOURCE_DIR}/src/mcp/protocol/jsonrpc.cpp
          ${PROJECT_SOURCE_DIR}/src/mcp/protocol/registry.cpp
          ${PROJECT_SOURCE_DIR}/src/mcp/protocol/schema.cpp
          ${PROJECT_SOURCE_DIR}/src/json/parse.cpp
          ${PROJECT_SOURCE_DIR}/src/json/record.cpp
          ${PROJECT_SOURCE_DIR}/src/json/write.cpp
  LIBS corvane_context corvane_asio corvane_error corvane_text Boost::json fmt::fmt)
target_include_directories(jsonrpc_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
