#pragma once
// Character classes of HTTP/1.1 syntax (RFC 9110 section 5.6), shared by the writer and the
// reader so both agree on what a token is.

#include <string_view>

namespace corvane::http {

// tchar: "!#$%&'*+-.^_`|~", digits and letters.
constexpr bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Optional white space around field values: SP and HTAB.
constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }

// A control character (CTL: 0x00-0x1F and DEL): never allowed in a request line, and in a
// field value only as a horizontal tab.
constexpr bool isCtl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The fields every writer of a request head derives itself (the upgrade and CONNECT heads
// too), never copied from a caller's: its own Host, User-Agent and body framing, and no
// trailers.
constexpr bool isWriterOwnedField(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

}  // namespace corvane::http
