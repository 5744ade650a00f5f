#pragma once
// URLs as the HTTP client needs them: the parts a request line, a Host header and a dial take,
// and the percent-encoding of one path segment or one query value.

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::http {

struct Url {
  std::string scheme;  // lower case: "http", "https"
  std::string host;    // host and optional ":port" as written: "example.com:8443", "[::1]:80"
  std::string path;    // percent-encoded as written; may be empty
  std::string query;   // percent-encoded as written, without the "?"; may be empty

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port as written, or "" when the URL names none.
  std::string port() const;
};

// Parses an absolute URL ("https://host:port/path?query#fragment"); the fragment and any user
// information are dropped, since neither is ever sent. Error text: parse "<url>": <reason>.
Result<Url> parseUrl(std::string_view text);

// Percent-encodes `s` as one path segment: letters, digits, "-", "_", ".", "~" and the
// sub-delimiters a segment may hold ("$&+:=@") stay; "/", "?", ";", ",", space and every other
// byte become %XX (upper-case hex), so an identifier can never add a segment or a query.
std::string pathEscape(std::string_view s);

// Percent-encodes `s` as one query component: letters, digits, "-", "_", ".", "~" stay, a space
// becomes "+", every other byte %XX, so a value can never end its parameter early.
std::string queryEscape(std::string_view s);

}  // namespace corvane::http
