#pragma once
// The event-stream (Server-Sent Events) reader, without any I/O: bytes go in (best read
// straight into prepare()), and every event is handed to the caller as soon as the blank line
// that ends it arrives. The runtime answers a code execution with such a stream; what an event
// means is the caller's business.
//
// The reader takes the subset of the format the platform writes: "event: " and "data: " with
// one blank after the colon, LF or CR LF line ends. Data lines replace each other rather than
// join, and data without an event name waits for the next named event. Comments, id and retry
// fields and fields without the blank are ignored.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "error/error.hpp"

namespace corvane::http {

enum class StreamErrc {
  line_too_long = 1,  // an event-stream line above kMaxEventLine with its line end
};

const boost::system::error_category& streamCategory();

inline boost::system::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), streamCategory()};
}

// One event may carry a whole image, so a line may be long; the buffer starts small and grows
// to this bound at once for a line that does not fit, which also bounds what one hostile line
// can cost.
inline constexpr std::size_t kInitialLineBuffer = 64 * 1024;
inline constexpr std::size_t kMaxEventLine = 8 * 1024 * 1024;

class EventStreamParser {
 public:
  // Called once per event, in stream order. The views last only for the call: `data` usually
  // points into the parser's own buffer, so a large payload is never copied out.
  using OnEvent = std::function<void(std::string_view name, std::string_view data)>;

  explicit EventStreamParser(OnEvent on_event);
  ~EventStreamParser();
  EventStreamParser(EventStreamParser&&) noexcept;
  EventStreamParser& operator=(EventStreamParser&&) noexcept;

  // Room to read the next bytes into; never empty unless the parser has failed.
  std::span<char> prepare();
  // Takes `n` bytes written at the start of prepare()'s span; the events they complete are
  // handed out before it returns.
  void commit(std::size_t n);
  // Copies `bytes` in; for callers whose bytes are already elsewhere.
  void feed(std::string_view bytes);

  // Whether a line grew past kMaxEventLine, or stop() was called; the rest of the stream is
  // then ignored.
  bool failed() const;

  // The caller refuses the rest of the stream (it passed a bound of the caller's): the line
  // still open is dropped and nothing more is taken. finish() reports no error for it.
  void stop();

  // The end of the stream: a last line without a line end is still applied (unless the stream
  // failed or was stopped) and the pending event is handed out. The long-line error, if the
  // stream failed on one. The parser is then ready for a new stream.
  std::optional<Error> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::http

template <>
struct boost::system::is_error_code_enum<corvane::http::StreamErrc> : std::true_type {};
