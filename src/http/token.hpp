#pragma once
// Character classes of HTTP/1.1 syntax (RFC 9110 section 5.6), shared by the writer and the
// reader so both agree on what a token is.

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

}  // namespace corvane::http
