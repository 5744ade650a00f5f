#pragma once
// The one JSON reader of the program: Boost.JSON underneath, with messages a user can act on
// ("invalid character 'x' looking for beginning of value", "unexpected end of JSON input").

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::json {

// Deeper nesting is refused, so hostile input cannot exhaust the stack of the recursive
// walks over a value (writing, decoding, destruction).
inline constexpr std::size_t kMaxDepth = 1000;

// Values one text may hold, object keys counted as values. Byte caps alone do not bound
// what a text costs once parsed: each value takes 16 bytes or more held, so a 16 MiB line of
// "[0,0,..." once cost over 400 MB. A million values hold about as much as the 16 MiB the
// program's byte caps let in, and far more than any answer or request it handles carries.
inline constexpr std::size_t kMaxValues = 1 << 20;

// What every handler of Boost.JSON's basic_parser declares: the library's own size limits
// (the value budget above is what bounds a text) and the types of its callbacks.
struct ParseHandlerBase {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;
};

// One JSON value, optionally surrounded by whitespace. Invalid UTF-8 inside strings is kept
// (the writer replaces it). Errors carry Errc::syntax, Errc::too_deep or Errc::too_many_values
// ("JSON input holds more than 1048576 values").
Result<boost::json::value> parse(std::string_view text);

// The reading under parse(), for readers that word their own errors (the JSON-RPC reader):
// how Boost.JSON stopped (or Errc::too_many_values), where, and how many values it built.
// Numbers beyond a double's range come out as infinities rather than as an error.
struct RawParse {
  boost::json::value value;
  boost::system::error_code ec;
  std::size_t used = 0;    // bytes read; the whole text on success
  std::size_t values = 0;  // values built, keys included
};
// The values are built in `sp` (the heap when none is given).
RawParse parseRaw(std::string_view text, bool allow_invalid_utf8 = true,
                  boost::json::storage_ptr sp = {});

// `text` with every \uD800-\uDFFF escape that is not half of a pair replaced by \ufffd, or the
// empty string when there is none. JavaScript peers write such halves when they cut a string
// in the middle of an emoji (JSON.stringify does); Boost.JSON refuses them, and like most
// readers we take the half as U+FFFD. parse() applies it; readers of their own call it.
std::string replaceLoneSurrogates(std::string_view text);

// The text a syntax error in `text` is reported with, or the empty string when `text` is
// valid JSON. Exposed for the tests and for readers that find the fault by other means.
std::string describeSyntaxError(std::string_view text);

}  // namespace corvane::json
