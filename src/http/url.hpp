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
// information are dropped, since neither is ever sent. Error text: parse "<url>": <reason>, the
// URL shown as redactUrl shows it.
Result<Url> parseUrl(std::string_view text);

// The URL as every message, log line and printout shows it: user information ("user:pass@")
// becomes "***@", since it is a password or a token as often as a name. Works on any text,
// parsable or not, so an error about a malformed URL cannot leak it either.
std::string redactUrl(std::string_view text);

// A host that can only be this machine: "localhost", an IPv4 address in 127.0.0.0/8, or ::1
// (also written as the IPv4-mapped form of a loopback address). Names are not resolved.
bool isLoopbackHost(std::string_view hostname);

// Whether a request may go to `url` at all: https anywhere, plain http only to a loopback host.
// Elsewhere the enrollment token, the certificates and every value sent through the tunnel
// would cross the network in the clear, to a server nobody verified; the local platform of a
// developer's own machine keeps working. Error: Errc::insecure_url, whose text says the fix.
// Every dial checks its URL here: the direct transport and the tunnel's Dial.
Result<void> requireSecureTransport(const Url& url);

// Percent-encodes `s` as one path segment: letters, digits, "-", "_", ".", "~" and the
// sub-delimiters a segment may hold ("$&+:=@") stay; "/", "?", ";", ",", space and every other
// byte become %XX (upper-case hex), so an identifier can never add a segment or a query.
std::string pathEscape(std::string_view s);

// Percent-encodes `s` as one query component: letters, digits, "-", "_", ".", "~" stay, a space
// becomes "+", every other byte %XX, so a value can never end its parameter early.
std::string queryEscape(std::string_view s);

}  // namespace corvane::http
