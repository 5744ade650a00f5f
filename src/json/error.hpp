#pragma once
// Root causes of JSON failures, so callers can tell malformed input from input of the wrong
// shape whatever context wrapped the message.

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace corvane::json {

enum class Errc {
  syntax = 1,       // the text is not JSON
  too_deep,         // nesting beyond kMaxDepth
  type_mismatch,    // valid JSON whose value does not fit the destination
  too_many_values,  // more values than kMaxValues in one text
};

const boost::system::error_category& jsonCategory();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), jsonCategory()};
}

}  // namespace corvane::json

template <>
struct boost::system::is_error_code_enum<corvane::json::Errc> : std::true_type {};
