#pragma once
// Splits the input byte stream into messages, one per line. A line longer than the cap is
// never held whole: it is reported once, as soon as it passes the cap, and its bytes are then
// dropped up to its line feed, so a client that sends a huge (or endless) line costs at most
// the cap in memory and still gets an answer.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::mcp {

// 16 MiB: room for the largest file a client writes through a tool call in one message,
// and small enough that a few of them in flight do not strain a laptop.
inline constexpr std::size_t kMaxMessageBytes = 16 << 20;

class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = kMaxMessageBytes) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for each complete line (line feed and a trailing
  // carriage return removed; blank lines skipped) and on_oversized() once per line over
  // the cap.
  template <class OnLine, class OnOversized>
  void feed(std::string_view bytes, OnLine&& on_line, OnOversized&& on_oversized) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (discarding_) {
        if (nl == std::string_view::npos) return;
        discarding_ = false;
      } else if (buffer_.size() + part.size() > max_line_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        on_oversized();
        if (nl == std::string_view::npos) {
          discarding_ = true;
          return;
        }
      } else if (nl == std::string_view::npos) {
        buffer_.append(part);
        return;
      } else if (buffer_.empty()) {
        emit(part, on_line);  // the common case: a whole line inside one read, no copy
      } else {
        buffer_.append(part);
        emit(buffer_, on_line);
        buffer_.clear();
      }
      bytes.remove_prefix(nl + 1);
    }
  }

  // End of input: a last line without its line feed still counts.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!discarding_ && !buffer_.empty()) emit(buffer_, on_line);
    buffer_.clear();
    discarding_ = false;
  }

  // Bytes held for an incomplete line.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  template <class OnLine>
  static void emit(std::string_view line, OnLine& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    on_line(line);
  }

  std::size_t max_line_;
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace corvane::mcp
