#pragma once
// The lines waiting for standard error while nobody reads it fast enough. Bounded: a reader
// that never reads must not cost memory, so a log line that does not fit is dropped and
// counted, and the count is owed to the reader as a line of its own once there is room again.
// No descriptor and no clock here: the writer (stderr_writer) feeds it and drains it.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace corvane::log {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues a log line; false when it would take the queue beyond its capacity, or when the
  // report of earlier drops is still owed (a line never goes ahead of the news of the lines
  // lost before it), in which case it is dropped and counted.
  bool push(std::string line);
  // Queues a line that must not be lost (a command's last diagnostic), whatever the bound.
  void pushAlways(std::string line);
  // Queues `notice`, the line reporting the drops counted so far, and starts a new count;
  // false (and nothing changes) when it does not fit, unless `always`.
  bool reportDrops(std::string notice, bool always = false);

  bool empty() const { return lines_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // Lines dropped since the last report.
  std::size_t dropped() const { return dropped_; }

  // The part of the oldest line not yet written.
  std::string_view front() const;
  // `n` bytes of front() went out.
  void consumed(std::size_t n);
  // Forgets every queued line (the reader is gone for good).
  void clear();

 private:
  bool fits(std::size_t n) const { return bytes_ + n <= capacity_; }

  std::size_t capacity_;
  std::deque<std::string> lines_;
  std::size_t front_written_ = 0;  // bytes of lines_.front() already out
  std::size_t bytes_ = 0;          // queued and not yet written
  std::size_t dropped_ = 0;
};

}  // namespace corvane::log
