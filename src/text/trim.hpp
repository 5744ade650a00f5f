#pragma once
// Trimming the white space around a peer's text before it goes into a message: a status line
// with its line end, an error body ending in a newline.

#include <string_view>

namespace corvane::text {

// The ASCII white space: blank, tab, line feed, carriage return, vertical tab, form feed. Wider
// Unicode space (NBSP, U+2028...) is left in place: the texts trimmed here are status lines,
// bodies and typed answers, where a peer only ever pads with these.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing white space; a view into `s`.
constexpr std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without the `c`s it ends with (a base URL's trailing "/"s); a view into `s`.
constexpr std::string_view trimTrailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace corvane::text
