/*
 * Implements the bounded queue. push admits a line only while no drop report is owed and the line
 * fits the capacity; pushAlways ignores the bound. front and consumed let a writer drain the
 * oldest line in pieces, while bytes_ tracks what is queued and not yet written.
 */
#include "log/line_queue.hpp"

#include <utility>

namespace corvane::log {

bool LineQueue::push(std::string line) {
  // Drops are checked first, so a new line never goes ahead of the owed report even when the line
  // would fit.
  if (dropped_ > 0 || !fits(line.size())) {
    ++dropped_;
    return false;
  }
  pushAlways(std::move(line));
  return true;
}

void LineQueue::pushAlways(std::string line) {
  // Empty lines are never queued, so every queued line has at least one byte for front() to hand
  // out.
  if (line.empty()) return;
  bytes_ += line.size();
  lines_.push_back(std::move(line));
}

bool LineQueue::reportDrops(std::string notice, bool always) {
  if (!always && !fits(notice.size())) return false;
  dropped_ = 0;
  pushAlways(std::move(notice));
  return true;
}

std::string_view LineQueue::front() const {
  if (lines_.empty()) return {};
  return std::string_view(lines_.front()).substr(front_written_);
}

void LineQueue::consumed(std::size_t n) {
  while (n > 0 && !lines_.empty()) {
    // For example, with front "abc", two bytes already written and n = 5: take is 1, the line is
    // popped, and the remaining 4 bytes go to the next line.
    const std::size_t left = lines_.front().size() - front_written_;
    const std::size_t take = n < left ? n : left;
    front_written_ += take;
    bytes_ -= take;
    n -= take;
    if (front_written_ == lines_.front().size()) {
      lines_.pop_front();
      front_written_ = 0;
    }
  }
}

void LineQueue::clear() {
  lines_.clear();
  front_written_ = 0;
  bytes_ = 0;
}

}  // namespace corvane::log
