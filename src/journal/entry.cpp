/*
 * Builds and reads journal entries, each kept as one JSON line. summarize reduces a tool call's
 * arguments to a sandbox name and a small set of allowed keys: text is cut, bulky text is replaced
 * by its byte size, and listed numbers are kept. encode writes fields in a fixed order with time
 * as UTC text to the millisecond. decode parses a line back, rejects it without a valid time, tool
 * and outcome, and defaults other fields to empty or zero.
 */
#include "journal/entry.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <ctime>

#include "json/write.hpp"

namespace corvane::journal {
namespace {

namespace bj = boost::json;

// Texts kept as they are (cut), and texts of which only the size is kept.
constexpr std::string_view kTextArgs[] = {"command", "file",  "path",    "name",       "service",
                                          "id",      "regex", "cluster", "context_id", "version"};
// For these keys only the byte size is recorded, under the key plus "_bytes".
constexpr std::string_view kSizedArgs[] = {"content", "code", "new_str", "old_str"};
constexpr std::string_view kNumberArgs[] = {"port", "timeout", "timeout_seconds", "start_line",
                                            "end_line"};

// Linear search. The lists are short and fixed.
template <std::size_t N>
bool oneOf(std::string_view k, const std::string_view (&list)[N]) {
  for (auto v : list) {
    if (v == k) return true;
  }
  return false;
}

// Cut at `max` bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "…";
}

// The sandbox a runtime URL names: the id in its path (".../sandboxes/<id>/runtime"), else the
// first label of its host, as runtimes reached by host name are named.
std::string sandboxOfUrl(std::string_view url) {
  constexpr std::string_view kMarker = "/sandboxes/";
  if (const auto at = url.find(kMarker); at != std::string_view::npos) {
    auto rest = url.substr(at + kMarker.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/:."));
  return std::string(host);
}

std::string text(const bj::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Returns 0 when the key is missing or holds anything but a number. Unsigned values above the
// signed range are cast as they are.
std::int64_t number(const bj::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) {
    // A damaged line may hold any number: one past the range converts to nothing sensible.
    const double d = v->get_double();
    // The bounds lie just inside the signed 64-bit range, so the cast is always defined.
    return d > -9.2e18 && d < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return 0;
}

}  // namespace

Summary summarize(const bj::value& arguments) {
  Summary s;
  if (!arguments.is_object()) return s;
  const auto& a = arguments.get_object();
  for (const auto& kv : a) {
    const std::string_view k(kv.key().data(), kv.key().size());
    const bj::value& v = kv.value();
    if (k == "sandbox_id" && v.is_string()) {
      s.sandbox = cut(v.get_string(), kMaxArgText);
    } else if (k == "sandbox_url" && v.is_string() && s.sandbox.empty()) {
      s.sandbox = cut(sandboxOfUrl(v.get_string()), kMaxArgText);
    } else if (oneOf(k, kTextArgs) && v.is_string()) {
      s.args[k] = cut(v.get_string(), kMaxArgText);
    } else if (oneOf(k, kSizedArgs) && v.is_string()) {
      // A 1200-byte "content" becomes "content_bytes": 1200.
      s.args[std::string(k) + "_bytes"] = v.get_string().size();
    } else if (oneOf(k, kNumberArgs) && v.is_number()) {
      // Numbers are copied as JSON values, so integers and doubles keep their type. Keys in none
      // of the lists are dropped.
      s.args[k] = v;
    }
  }
  return s;
}

// Only a status of "timeout" or "hard_timeout" counts as timed out. A null output, a non-object
// output or any other status gives kOk.
std::string_view outcomeOf(const bj::value* output) {
  if (output && output->is_object()) {
    const std::string status = text(output->get_object(), "status");
    if (status == "hard_timeout" || status == "timeout") return kTimedOut;
  }
  return kOk;
}

// Cuts at the first newline before applying the byte limit.
std::string firstLine(std::string_view t, std::size_t max) {
  return cut(t.substr(0, t.find('\n')), max);
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole milliseconds are split into seconds for gmtime_r, plus the remainder printed as three
  // digits.
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view t) {
  std::tm utc{};
  int ms = 0;
  const std::string s(t);
  // Exactly the layout that formatTime writes. All seven fields must be read, or the result is
  // none.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const std::time_t secs = timegm(&utc);
  // A damaged line's year (0000, 9999) may lie beyond what the clock can hold in nanoseconds.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count() -
      1;
  // Beyond these bounds, from_time_t would overflow the clock's duration.
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

namespace {

// `,"key":"value"`, left out when the value is empty.
void appendOptionalString(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += fmt::format(R"(,"{}":)", key);
  json::appendString(out, value);
}

}  // namespace

// Empty optional strings and empty args are left out. The trailing newline keeps one entry per
// line.
std::string encode(const Entry& e) {
  std::string out = R"({"time":)";
  json::appendString(out, formatTime(e.time));
  appendOptionalString(out, "client", e.client);
  out += R"(,"tool":)";
  json::appendString(out, e.tool);
  appendOptionalString(out, "sandbox", e.sandbox);
  if (!e.args.empty()) {
    out += R"(,"args":)";
    json::appendCompact(out, e.args);
  }
  out += R"(,"outcome":)";
  json::appendString(out, e.outcome);
  appendOptionalString(out, "error", e.error);
  // "}}" is fmt's escape for the closing brace of the object.
  out += fmt::format(R"(,"duration_ms":{},"bytes_in":{},"bytes_out":{}}})", e.duration_ms,
                     e.bytes_in, e.bytes_out);
  out += '\n';
  return out;
}

Result<Entry> decode(std::string_view line) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(line, ec);
  if (ec || !v.is_object()) return Error("damaged journal line");
  const auto& o = v.get_object();
  Entry e;
  const auto time = parseTime(text(o, "time"));
  e.tool = text(o, "tool");
  e.outcome = text(o, "outcome");
  // Time, tool and outcome are required. Every other field may be missing and then stays empty or
  // zero.
  if (!time || e.tool.empty() || e.outcome.empty()) return Error("damaged journal line");
  e.time = *time;
  e.client = text(o, "client");
  e.sandbox = text(o, "sandbox");
  if (auto* args = o.if_contains("args"); args && args->is_object()) e.args = args->get_object();
  e.error = text(o, "error");
  // number() gives 0 for a missing or non-numeric count instead of rejecting the line.
  e.duration_ms = number(o, "duration_ms");
  e.bytes_in = number(o, "bytes_in");
  e.bytes_out = number(o, "bytes_out");
  return e;
}

}  // namespace corvane::journal
