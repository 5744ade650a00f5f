#include "http/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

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

bool isCtl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// A value goes on one line: line breaks become blanks and the white space around it goes.
std::string oneLine(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

// Lines the writer derives itself, never copied from the caller's fields.
bool derivedField(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

}  // namespace

Result<std::string> writeRequestHead(const Request& req) {
  std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  if (!std::all_of(method.begin(), method.end(), isTokenChar)) {
    return makeError(Errc::invalid_method, method);
  }

  std::string host = req.host.empty() ? req.url.host : req.host;
  if (!std::all_of(host.begin(), host.end(), isHostChar)) host.clear();

  std::string target;
  if (method == "CONNECT" && req.url.path.empty()) {
    target = host;
  } else {
    target = req.url.path.empty() ? "/" : req.url.path;
    if (!req.url.query.empty()) target.append("?").append(req.url.query);
  }
  // A blank or a line break in the target would end the request line early and let the rest
  // of a caller's text become headers of its own.
  if (target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) { return isCtl(c) || c == ' '; })) {
    return makeError(Errc::invalid_target, target);
  }

  std::string out;
  out.reserve(256);
  fmt::format_to(std::back_inserter(out), "{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);

  // A User-Agent field the caller set, even an empty one, replaces the default; an empty
  // value sends none.
  std::string user_agent(kDefaultUserAgent);
  if (req.headers.has("User-Agent")) user_agent = oneLine(req.headers.get("User-Agent"));
  if (!user_agent.empty()) out.append("User-Agent: ").append(user_agent).append("\r\n");

  // Servers expect a length on a body-less POST or PUT, but GET and HEAD go without one, and
  // so does CONNECT, whose bytes after the head are the tunnel's, never a body.
  if (!req.content_length) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (*req.content_length > 0 ||
             (method != "GET" && method != "HEAD" && method != "CONNECT")) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *req.content_length);
  }

  std::vector<const HeaderField*> rest;
  rest.reserve(req.headers.size());
  for (const auto& f : req.headers.fields()) {
    // A name that is not a token cannot be written without changing the message's framing.
    if (derivedField(f.name) || !validHeaderName(f.name)) continue;
    rest.push_back(&f);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
  for (const HeaderField* f : rest) {
    out.append(f->name).append(": ").append(oneLine(f->value)).append("\r\n");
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
