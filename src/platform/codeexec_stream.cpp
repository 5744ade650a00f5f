// The Asio shell of the event-stream fold: reads go straight into the fold's buffer, so a
// large event is copied once on its way in. Kept apart from the fold itself, which needs no
// I/O (and so builds alone into the fuzz target).

#include <utility>

#include "platform/cancellation.hpp"
#include "platform/codeexec.hpp"

namespace corvane::platform {

namespace asio = boost::asio;

asio::awaitable<Reply<CodeExecResult>> parseSSEResult(http::Body& body, ContextPtr ctx) {
  SseResultParser parser;
  std::optional<Error> read_error;
  while (!parser.failed()) {
    auto room = parser.prepare();
    auto n = co_await readUnlessCancelled(body, asio::buffer(room.data(), room.size()), ctx);
    if (!n) {
      read_error = n.error();
      break;
    }
    if (*n == 0) break;
    parser.commit(*n);
  }
  if (parser.failed()) body.abort();
  co_return parser.finish(std::move(read_error));
}

}  // namespace corvane::platform
