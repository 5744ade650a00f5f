#pragma once
// The process logger. Each line reads "2006/01/02 15:04:05 file.cpp:42: message", in local
// time, with the base name of the source file and the line of the logging call; a line feed is
// added when the message lacks one. Only the long-running commands log; everything else
// writes its output directly.
//
// Messages carry the platform's words (an error body, a sandbox id), so each is made safe on
// the way in: one line, controls escaped (text::LineBreaks::escape) and cut after
// kMaxMessage bytes with a note of how much was left out. A megabyte error page costs one
// readable line, not a flood on the user's terminal.
//
//   LOG("{}tunnel dropped: {}", log::kPrefix, err);

#include <fmt/format.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::log {

// What diagnostics and the long-running commands' log lines start with: the name the program
// signs its messages with. The logger leaves it to the caller, since some lines (a tool's own
// report under the MCP server) are signed by what they report on; commands print it through die.
inline constexpr std::string_view kPrefix = "zeq: ";

// How much of a message a line shows; room for any message of our own and the useful head of
// a peer's answer, and small enough that a whole line fits one atomic pipe write.
inline constexpr std::size_t kMaxMessage = 1024;

// Where finished lines go. The default writes each line to standard error with one write, so
// lines from different tasks never interleave.
using Output = std::function<void(std::string_view)>;
void setOutput(Output out);
// Where a command's diagnostics (die) go; standard error by default. A long-running command
// that queues its log lines sends its diagnostics through the same queue, so that they keep
// their order and never wait on a reader either.
void setDiagnosticOutput(Output out);
// Both back to standard error.
void resetOutput();

// Rewrites each message and diagnostic before it is written, on whatever thread logs it: the
// masking of known secrets under `stdio`. None by default; an empty filter removes it.
using Filter = std::function<void(std::string&)>;
void setFilter(Filter filter);

// Writes a whole diagnostic line, as it is, to the diagnostic output.
void diagnostic(std::string_view line);

// "YYYY/MM/DD HH:MM:SS file:line: " for the given moment in local time.
std::string prefix(std::time_t when, std::string_view file, int line);

// Formats one line (prefix, message, line feed if missing) and hands it to the output.
void write(std::string_view file, int line, std::string_view message);

// The file's base name, worked out at compile time from __FILE__.
constexpr std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace corvane::log

#define LOG(...) \
  ::corvane::log::write(::corvane::log::baseName(__FILE__), __LINE__, ::fmt::format(__VA_ARGS__))
