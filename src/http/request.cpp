#include "http/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>

#include "http/error.hpp"
#include "http/token.hpp"

namespace corvane::http {
namespace {

// Characters a Host header may carry (a reg-name, an IP literal in brackets, a port). A host
// with anything else is sent as an empty Host rather than altered: an altered header could
// smuggle a second header or request past the broker.
constexpr bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '[':
    case ']':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// Appends `v` on one line: line breaks become blanks and the white space around it goes.
// Nothing is appended when nothing is left.
bool appendOneLine(std::string& out, std::string_view v) {
  constexpr std::string_view kAround = " \t\r\n";  // blanks, and the breaks that become blanks
  const auto first = v.find_first_not_of(kAround);
  if (first == std::string_view::npos) return false;
  v = v.substr(first, v.find_last_not_of(kAround) - first + 1);
  const std::size_t at = out.size();
  out.append(v);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return true;
}

// A blank or a line break in the target would end the request line early and let the rest of
// a caller's text become headers of its own.
bool validTargetPart(std::string_view part) {
  return std::none_of(part.begin(), part.end(), [](char c) { return isCtl(c) || c == ' '; });
}

}  // namespace

Result<std::string> writeRequestHead(const Request& req) {
  std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  if (!std::all_of(method.begin(), method.end(), isTokenChar)) {
    return makeError(Errc::invalid_method, method);
  }

  std::string_view host = req.host.empty() ? std::string_view(req.url.host) : req.host;
  if (!std::all_of(host.begin(), host.end(), isHostChar)) host = {};

  // The target in up to two parts, path and query, written without building it.
  std::string_view path = host;
  std::string_view query;
  if (method != "CONNECT" || !req.url.path.empty()) {
    path = req.url.path.empty() ? std::string_view("/") : req.url.path;
    query = req.url.query;
  }
  if (path.empty() || !validTargetPart(path) || !validTargetPart(query)) {
    std::string target(path);
    if (!query.empty()) target.append("?").append(query);
    return makeError(Errc::invalid_target, target);
  }

  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(path);
  if (!query.empty()) out.append("?").append(query);
  out.append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");

  // A User-Agent field the caller set, even an empty one, replaces the default; an empty
  // value sends none.
  if (!req.headers.has("User-Agent")) {
    out.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
  } else {
    const std::size_t at = out.size();
    out.append("User-Agent: ");
    if (appendOneLine(out, req.headers.get("User-Agent"))) {
      out.append("\r\n");
    } else {
      out.resize(at);
    }
  }

  // Servers expect a length on a body-less POST or PUT, but GET and HEAD go without one, and
  // so does CONNECT, whose bytes after the head are the tunnel's, never a body.
  if (!req.content_length) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (*req.content_length > 0 ||
             (method != "GET" && method != "HEAD" && method != "CONNECT")) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *req.content_length);
  }

  boost::container::small_vector<const HeaderField*, 16> rest;
  for (const auto& f : req.headers.fields()) {
    // A name that is not a token cannot be written without changing the message's framing.
    if (isWriterOwnedField(f.name) || !validHeaderName(f.name)) continue;
    rest.push_back(&f);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
  for (const HeaderField* f : rest) {
    out.append(f->name).append(": ");
    appendOneLine(out, f->value);
    out.append("\r\n");
  }
  out.append("\r\n");
  // Error is constructible from a string too, so the value is named explicitly.
  return {boost::system::in_place_value, std::move(out)};
}

std::string chunkHeader(std::size_t size) { return fmt::format("{:x}\r\n", size); }

void appendChunk(std::string& out, std::span<const char> data) {
  if (data.empty()) return;
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
  out.append(data.data(), data.size());
  out.append(kChunkEnd);
}

}  // namespace corvane::http
