# The HTTP response reader under any bytes a peer could send. Corpus: http_response_corpus/.
corvane_add_fuzzer(http_response_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_response_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/http/error.cpp
          ${PROJECT_SOURCE_DIR}/src/http/headers.cpp
          ${PROJECT_SOURCE_DIR}/src/http/response_reader.cpp
  LIBS corvane_error corvane_text fmt::fmt)
