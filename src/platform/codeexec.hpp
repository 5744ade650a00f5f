#pragma once
// Stateful code execution, client side: the runtime answers an execution with an event stream,
// which is folded into one CodeExecResult as it arrives.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "http/event_stream.hpp"
#include "platform/records.hpp"

namespace corvane::platform {

// What one code execution may send back. Its answer becomes one MCP message, which cannot be
// larger than an answer body anyway, so the whole event stream is held to http::kMaxBody;
// displays are kept whole and a tiny one costs far more held than sent, so they are counted
// too. Past either bound the stream is given up at once with an ExecErrc error.
inline constexpr std::size_t kMaxExecStream = http::kMaxBody;
inline constexpr std::size_t kMaxDisplays = 100;

enum class ExecErrc {
  stream_too_large = 1,  // the event stream passed kMaxExecStream bytes
  too_many_displays,     // more than kMaxDisplays display events
};

const boost::system::error_category& execCategory();

inline boost::system::error_code make_error_code(ExecErrc e) {
  return {static_cast<int>(e), execCategory()};
}

// The fold, without any I/O: bytes go in (best read straight into prepare()), each event is
// applied to the result as it completes, and finish() hands the result back. Output text is
// appended as it arrives; one event's data is held only until its dispatch.
class SseResultParser {
 public:
  SseResultParser();
  SseResultParser(SseResultParser&&) = delete;  // the event reader holds this parser's address

  // Room to read the next bytes into; never empty unless the parser has failed.
  std::span<char> prepare() { return events_.prepare(); }
  // Takes `n` bytes written at the start of prepare()'s span.
  void commit(std::size_t n);
  // Copies `bytes` in; for callers whose bytes are already elsewhere.
  void feed(std::string_view bytes);

  // Whether a line grew past http::kMaxEventLine or the stream passed a bound above; the
  // rest of the stream is then ignored, and should not even be read.
  bool failed() const { return events_.failed(); }

  // The end of the stream, normal (no error) or not: a last line without a line end is still
  // applied (unless the stream failed), the pending event is dispatched and the status
  // defaulted. The error returned is `read_error`, else the long-line or bound error.
  Reply<CodeExecResult> finish(std::optional<Error> read_error = std::nullopt);

 private:
  void onEvent(std::string_view name, std::string_view data);

  CodeExecResult result_;
  std::size_t taken_ = 0;  // stream bytes so far
  std::optional<ExecErrc> bound_;
  http::EventStreamParser events_;
};

// Reads `body` to its end (or until `ctx` is cancelled) and folds it. The read error, if any,
// is returned unchanged beside what had arrived. The body is not closed, unless the fold gave
// up on the stream (a long line, a bound): it is then aborted at once, since its end may
// never come.
boost::asio::awaitable<Reply<CodeExecResult>> parseSSEResult(http::Body& body, ContextPtr ctx);
// The same over a stream held whole.
Reply<CodeExecResult> parseSSEResult(std::string_view stream);

namespace detail {
// A stream event's payload, the two ways the fold takes it: quickly, for the usual shape,
// without building the payload (false, with nothing applied, where it cannot tell), and fully.
// Both make the same change to the result wherever the quick way applies one.
bool applyStreamQuickly(CodeExecResult& r, std::string_view data);
void applyStreamFully(CodeExecResult& r, std::string_view data);
}  // namespace detail

}  // namespace corvane::platform

template <>
struct boost::system::is_error_code_enum<corvane::platform::ExecErrc> : std::true_type {};
