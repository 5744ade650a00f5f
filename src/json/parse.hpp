#pragma once
// The one JSON reader of the program: Boost.JSON underneath, with messages a user can act on
// ("invalid character 'x' looking for beginning of value", "unexpected end of JSON input").

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "error/error.hpp"

namespace corvane::json {

// Deeper nesting is refused, so hostile input cannot exhaust the stack of the recursive
// walks over a value (writing, decoding, destruction).
inline constexpr std::size_t kMaxDepth = 1000;

// One JSON value, optionally surrounded by whitespace. Invalid UTF-8 inside strings is kept
// (the writer replaces it). Errors carry Errc::syntax or Errc::too_deep.
Result<boost::json::value> parse(std::string_view text);

// The text a syntax error in `text` is reported with, or the empty string when `text` is
// valid JSON. Exposed for the tests and for readers that find the fault by other means.
std::string describeSyntaxError(std::string_view text);

}  // namespace corvane::json
