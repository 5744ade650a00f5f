#pragma once
// Stateful code execution, client side: the runtime answers an execution with an event stream,
// which is folded into one CodeExecResult as it arrives.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "http/event_stream.hpp"
#include "platform/records.hpp"

namespace corvane::platform {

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
  void commit(std::size_t n) { events_.commit(n); }
  // Copies `bytes` in; for callers whose bytes are already elsewhere.
  void feed(std::string_view bytes) { events_.feed(bytes); }

  // Whether a line grew past http::kMaxEventLine; the rest of the stream is then ignored.
  bool failed() const { return events_.failed(); }

  // The end of the stream, normal (no error) or not: a last line without a line end is still
  // applied (unless the stream failed on a long line), the pending event is dispatched and
  // the status defaulted. The error returned is `read_error`, else the long-line error.
  Reply<CodeExecResult> finish(std::optional<Error> read_error = std::nullopt);

 private:
  CodeExecResult result_;
  http::EventStreamParser events_;
};

// Reads `body` to its end (or until `ctx` is cancelled) and folds it. The read error, if any,
// is returned unchanged beside what had arrived. The body is not closed.
boost::asio::awaitable<Reply<CodeExecResult>> parseSSEResult(http::Body& body, ContextPtr ctx);
// The same over a stream held whole.
Reply<CodeExecResult> parseSSEResult(std::string_view stream);

}  // namespace corvane::platform
