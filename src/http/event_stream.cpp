#include "http/event_stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace corvane::http {

namespace {

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.http.event_stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::line_too_long:
        return "event stream: line longer than 8 MiB";
    }
    return "unknown event stream error";
  }
};

// Reads below this much room are not worth a round through the body: the buffer is compacted
// or grown first.
constexpr std::size_t kMinRead = 4096;

// The line buffer lives in malloc's memory, so that growing it is a realloc.
struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};

constexpr std::string_view kEventField = "event: ";
constexpr std::string_view kDataField = "data: ";

std::string_view dropCR(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

const boost::system::error_category& streamCategory() {
  static const StreamCategory category;
  return category;
}

struct EventStreamParser::State {
  explicit State(OnEvent f) : on_event(std::move(f)) {}

  OnEvent on_event;

  // Unprocessed bytes are [begin, end); [begin, scanned) is known to hold no line feed.
  std::unique_ptr<char, FreeBuffer> buf;
  std::size_t cap = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t scanned = 0;
  bool failed = false;     // nothing more is taken
  bool long_line = false;  // ... because a line passed kMaxEventLine

  std::string event;
  // The current data text. While a commit runs it may point into `buf` (a data line and its
  // blank line usually arrive together, so the payload is never copied out); before the
  // buffer can move it is copied to `data_store`.
  std::string_view data;
  bool data_in_buf = false;
  std::string data_store;

  void keepData() {
    if (!data_in_buf) return;
    data_store.assign(data.data(), data.size());
    data = data_store;
    data_in_buf = false;
  }

  void dispatch() {
    // Data without an event name waits for the next named event.
    if (event.empty()) return;
    on_event(event, data);
    event.clear();
    data = {};
    data_in_buf = false;
    // A large payload's copy is not kept for the rest of the stream.
    if (data_store.capacity() > kInitialLineBuffer) std::string().swap(data_store);
  }

  void line(std::string_view l) {
    if (l.empty()) {
      dispatch();
    } else if (l.starts_with(kEventField)) {
      event.assign(l.substr(kEventField.size()));
    } else if (l.starts_with(kDataField)) {
      data = l.substr(kDataField.size());
      data_in_buf = true;
    }
  }

  void fail() {
    keepData();
    failed = true;
    begin = end = scanned = 0;
    buf.reset();
    cap = 0;
  }

  void failLongLine() {
    long_line = true;
    fail();
  }

  void lines() {
    const char* base = buf.get();
    while (scanned < end) {
      const void* lf = std::memchr(base + scanned, '\n', end - scanned);
      if (lf == nullptr) {
        scanned = end;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      if (at + 1 - begin > kMaxEventLine) return failLongLine();
      line(dropCR(std::string_view(base + begin, at - begin)));
      begin = scanned = at + 1;
    }
    // The line still open can only end in a line feed, which would no longer fit.
    if (end - begin >= kMaxEventLine) return failLongLine();
    keepData();
    if (begin == end) begin = end = scanned = 0;
  }

  void reserve() {
    if (buf == nullptr) {
      buf.reset(static_cast<char*>(std::malloc(kInitialLineBuffer)));  // reads fill it
      if (buf == nullptr) throw std::bad_alloc();
      cap = kInitialLineBuffer;
    }
    // A short open line goes back to the start, so that short lines keep reusing the same
    // first pages of the buffer.
    if (begin > 0 && (end - begin <= kMinRead || cap - end < kMinRead)) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      scanned -= begin;
      begin = 0;
    }
    if (cap - end >= kMinRead || cap >= kMaxEventLine) return;
    // A line that outgrows the first buffer gets room for the longest line at once: growing in
    // steps would copy it each time and leave every step's block behind in the heap, while
    // room never read into takes no memory.
    char* bigger = static_cast<char*>(std::realloc(buf.get(), kMaxEventLine));
    if (bigger == nullptr) throw std::bad_alloc();
    (void)buf.release();
    buf.reset(bigger);
    cap = kMaxEventLine;
  }
};

EventStreamParser::EventStreamParser(OnEvent on_event)
    : s_(std::make_unique<State>(std::move(on_event))) {}
EventStreamParser::~EventStreamParser() = default;
EventStreamParser::EventStreamParser(EventStreamParser&&) noexcept = default;
EventStreamParser& EventStreamParser::operator=(EventStreamParser&&) noexcept = default;

std::span<char> EventStreamParser::prepare() {
  if (s_->failed) return {};
  s_->reserve();
  return {s_->buf.get() + s_->end, s_->cap - s_->end};
}

void EventStreamParser::commit(std::size_t n) {
  if (s_->failed || n == 0) return;
  s_->end += std::min(n, s_->cap - s_->end);
  s_->lines();
}

void EventStreamParser::feed(std::string_view bytes) {
  while (!bytes.empty() && !s_->failed) {
    auto room = prepare();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

bool EventStreamParser::failed() const { return s_->failed; }

void EventStreamParser::stop() {
  if (!s_->failed) s_->fail();
}

std::optional<Error> EventStreamParser::finish() {
  State& s = *s_;
  if (!s.failed && s.end > s.begin) {
    // The last line may end with the stream instead of a line feed.
    s.line(dropCR(std::string_view(s.buf.get() + s.begin, s.end - s.begin)));
    s.begin = s.end = s.scanned = 0;
  }
  s.dispatch();
  const bool long_line = s.long_line;
  s_ = std::make_unique<State>(std::move(s.on_event));
  if (long_line) return Error(StreamErrc::line_too_long);
  return std::nullopt;
}

}  // namespace corvane::http
