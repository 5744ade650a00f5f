#pragma once
// The journal read back for a person (`corvane log`): every file oldest first, the calls that
// pass a filter, one aligned line per call, and a follower that sees new calls as they are
// written, across rotation.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "journal/entry.hpp"
#include "journal/writer.hpp"

namespace corvane::journal {

struct Filter {
  std::optional<std::chrono::system_clock::time_point> since;
  std::string tool;
  std::string sandbox;
  bool matches(const Entry& e) const;
};

struct Line {
  std::string raw;  // as stored, without its line feed
  Entry entry;
};

// Sorts stored lines into calls and damaged lines.
class LineSorter {
 public:
  explicit LineSorter(Filter filter) : filter_(std::move(filter)) {}
  // One stored line without its line feed; the call when it passes the filter.
  std::optional<Line> take(std::string_view raw);
  std::size_t damaged() const { return damaged_; }

 private:
  Filter filter_;
  std::size_t damaged_ = 0;
};

// The calls in the rotated files, oldest first, that pass the sorter's filter; the live file
// is read through a Follower, so that following goes on exactly where the reading ended.
std::vector<Line> readRotated(const Paths& paths, LineSorter& sorter);

// One aligned line, without a line feed: local time, tool, sandbox, outcome, duration, the
// argument summary and an error's first line. With `colour`, the outcome is coloured (errors
// and time-outs red, cancellations yellow). Every text from the journal has its controls
// escaped.
std::string formatLine(const Entry& e, bool colour);

// New complete lines of the live file since the last poll. It keeps the file it opened, so
// the rest of a file rotated away is still read before the new one.
class Follower {
 public:
  explicit Follower(Paths paths) : paths_(std::move(paths)) {}
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Starts after what is in the live file now.
  void skipToEnd();
  std::vector<std::string> poll();

 private:
  bool openLive();
  void drain(std::vector<std::string>& out);

  Paths paths_;
  int fd_ = -1;
  std::string partial_;
};

// "90s", "15m", "2h", "1h30m", "7d": a positive duration.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace corvane::journal
