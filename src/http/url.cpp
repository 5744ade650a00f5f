/*
 * Splits absolute URLs into scheme, host with port, path and query using Boost.URL, dropping user
 * information and the fragment. hostname() and port() take the host string apart. redactUrl hides
 * user information in any text shown to people, including parse errors. isLoopbackHost gates plain
 * http in requireSecureTransport. pathEscape and queryEscape percent-encode single path segments
 * and query values.
 */
#include "http/url.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

#include "http/error.hpp"
#include "text/quote.hpp"

namespace corvane::http {
namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes the high nibble, then the low one. '/' (0x2F) becomes "%2F".
void appendPercent(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0f];
}

char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// "[::1]:8080" gives "::1", "example.com:8443" gives "example.com", and "example.com" is returned
// whole, because rfind returns npos.
std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

// "[::1]:8080" gives "8080". The search starts at the bracket, so colons inside the literal are
// skipped. An unclosed "[::1" gives "".
std::string Url::port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

Result<Url> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    std::string msg = "parse ";
    // The message shows the URL only after redaction, so a password in a malformed URL never
    // reaches the error text.
    text::appendQuoted(msg, redactUrl(text));
    msg += ": ";
    msg += make_error_code(Errc::invalid_url).message();
    return Error(make_error_code(Errc::invalid_url), std::move(msg));
  }
  const boost::urls::url_view& u = *parsed;
  Url out;
  for (char c : u.scheme()) out.scheme += toLower(c);
  // Only host and port are copied, so user information never enters the Url.
  if (u.has_authority()) out.host = std::string(u.encoded_host_and_port());
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  return out;
}

namespace {

// "host", "host:443", "[::1]:8080", "host:" and the empty string; not "user:secret".
bool looksLikeHostAndPort(std::string_view s) {
  // "ops:hun" has the colon at index 3, and "hun" is not all digits, so the result is false.
  // "[::1]x" fails because the character after ']' is not ':'.
  std::size_t colon = s.find(':');
  if (!s.empty() && s[0] == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1 < s.size() ? close + 1 : std::string_view::npos;
    if (colon != std::string_view::npos && s[colon] != ':') return false;
  }
  if (colon == std::string_view::npos) return true;
  return s.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

}  // namespace

std::string redactUrl(std::string_view text) {
  // The authority starts after "//" (after the scheme's ":" or at the very start) and ends at
  // the first "/", "?" or "#"; its last "@" ends the user information.
  std::size_t from = text.find("//");
  if (from == std::string_view::npos) return std::string(text);
  std::size_t colon = text.find(':');
  // The "//" must start the text or follow the first ':' directly. Otherwise, as in "a/b//c", the
  // text is returned unchanged.
  if (from != 0 && (colon == std::string_view::npos || colon + 1 != from)) {
    return std::string(text);
  }
  from += 2;
  std::size_t end = text.find_first_of("/?#", from);
  if (end == std::string_view::npos) end = text.size();
  // The position is relative to from. The last '@' is used because a password may contain its own
  // '@'.
  std::size_t at = text.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) {
    // A password may hold a "/", "?" or "#" its writer did not encode ("ops:hun/ter2@host"):
    // then what stands before that character is no host and port, and the user information
    // runs on to an "@" further on (the last one before the next "/", "?" or "#").
    if (looksLikeHostAndPort(text.substr(from, end - from))) return std::string(text);
    const std::size_t first = text.find('@', end);
    if (first == std::string_view::npos) return std::string(text);
    std::size_t stop = text.find_first_of("/?#", first);
    if (stop == std::string_view::npos) stop = text.size();
    at = text.substr(first, stop - first).rfind('@') + first - from;
  }
  std::string out(text.substr(0, from));
  out += "***";
  out += text.substr(from + at);
  return out;
}

bool isLoopbackHost(std::string_view hostname) {
  std::string lower;
  for (char c : hostname) lower += toLower(c);
  if (lower == "localhost" || lower == "localhost.") return true;
  // Addresses exactly as written, nothing more: "127.0.0.1.example" is a name.
  unsigned char addr[16];
  // inet_pton accepts only the full dotted form, so any address whose first byte is 127 counts.
  if (::inet_pton(AF_INET, lower.c_str(), addr) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, lower.c_str(), addr) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, kLoopback6, 16) == 0) return true;
  // The first 12 bytes are the IPv4-mapped prefix, and byte 12 is the first byte of the embedded
  // IPv4 address.
  return std::memcmp(addr, kMapped, 12) == 0 && addr[12] == 127;  // ::ffff:127.x.y.z
}

Result<void> requireSecureTransport(const Url& url) {
  // Only the scheme "http" is checked. For it, the hostname must be a loopback host.
  if (url.scheme != "http" || isLoopbackHost(url.hostname())) return {};
  return makeError(Errc::insecure_url);
}

// "a/b c" becomes "a%2Fb%20c", while "x:y@z" is kept as it is.
std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += c;
        continue;
      default:
        break;
    }
    if (isUnreserved(c)) {
      out += c;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// "a b&c" becomes "a+b%26c".
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace corvane::http
