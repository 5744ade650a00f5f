/*
 * Quotes words for a POSIX shell. shellQuote leaves a non-empty word of letters, digits and
 * @%+=:,./_- bare unless it starts with '-', and single-quotes every other word; shellJoin
 * separates the quoted words with spaces.
 */
#include "text/shell_quote.hpp"

namespace corvane::text {
namespace {

bool isBare(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellQuoteAlways(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens, so a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shellQuote(std::string_view s) {
  bool bare = !s.empty() && s.front() != '-';
  for (char c : s) bare = bare && isBare(c);
  return bare ? std::string(s) : shellQuoteAlways(s);
}

std::string shellJoin(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shellQuote(w);
  }
  return out;
}

}  // namespace corvane::text
