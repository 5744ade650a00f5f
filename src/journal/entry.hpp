#pragma once
// One line of the journal: a tool call as `stdio` saw it, and what `corvane log` prints. Each
// line is one JSON object, compact, ending in a line feed:
//
//   {"time":"2026-12-18T02:40:01.250Z","client":"claude-ai 0.1.0","tool":"command_run",
//    "sandbox":"sb1","args":{"command":"pytest -q"},"outcome":"error",
//    "error":"exit status 1","duration_ms":812,"bytes_in":143,"bytes_out":2210}
//
// `args` holds a short summary, never the arguments whole: the command's text, a file's path,
// the size of what is written or run; each text cut at kMaxArgText bytes. `outcome` is "ok",
// "error", "cancelled" or "timed out"; `error` (the first line of the error) only for errors.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::journal {

inline constexpr std::size_t kMaxArgText = 160;
inline constexpr std::size_t kMaxErrorText = 240;

struct Entry {
  std::chrono::system_clock::time_point time;
  std::string client;  // "name version" from initialize; empty when none was given
  std::string tool;
  std::string sandbox;  // the sandbox id, from the arguments; empty when the call names none
  boost::json::object args;
  std::string outcome;  // kOk, kError, kCancelled or kTimedOut
  std::string error;
  std::int64_t duration_ms = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimedOut = "timed out";

// The summary of a call's arguments, and the sandbox they name (a `sandbox_id`, or the id in a
// `sandbox_url`'s path).
struct Summary {
  boost::json::object args;
  std::string sandbox;
};
Summary summarize(const boost::json::value& arguments);

// "timed out" for a result whose `status` says the runtime's budget ran out, else "ok".
std::string_view outcomeOf(const boost::json::value* output);

// The first line of `text`, cut at `max` bytes (on a character's edge) with "…" after a cut.
std::string firstLine(std::string_view text, std::size_t max = kMaxErrorText);

// The line as stored, line feed included.
std::string encode(const Entry& e);
// A stored line back (without its line feed); an error for a damaged one.
Result<Entry> decode(std::string_view line);

// "2026-12-18T02:40:01.250Z" and back.
std::string formatTime(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

}  // namespace corvane::journal
