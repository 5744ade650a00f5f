/*
 * Lets an HTTP call or body read be abandoned when its context is cancelled. Each helper races the
 * operation against ctx->done() with the awaitable `||` operator, which cancels whichever side is
 * still running once the other finishes. A null context means the plain operation with no race.
 * readAllUnlessCancelled builds on readUnlessCancelled, and closeBody races only a context that is
 * already cancelled.
 */
#include "mcp/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

namespace corvane::mcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Error cancelledError() { return Error(asio::error::operation_aborted, "context canceled"); }

asio::awaitable<Result<http::Response>> sendUnlessCancelled(const http::Client& client,
                                                            http::OutgoingRequest req,
                                                            ContextPtr ctx) {
  // Built before `req` is moved into send(), since the request cannot be read afterwards; it is
  // the prefix for the cancellation error.
  const std::string prefix =
      http::methodWord(req.head.method) + " \"" + http::urlString(req.head.url) + "\"";
  if (!ctx) co_return co_await client.send(std::move(req));
  // Nothing is sent for a call that was given up before it started.
  if (ctx->cancelled()) co_return cancelledError().wrap(prefix);
  // Index 1 means done() finished first, so the send was cancelled in flight and its partial
  // result is discarded.
  auto r = co_await (client.send(std::move(req)) || ctx->done());
  if (r.index() == 1) co_return cancelledError().wrap(prefix);
  co_return std::get<0>(std::move(r));
}

asio::awaitable<Result<std::size_t>> readUnlessCancelled(http::Body& body, asio::mutable_buffer buf,
                                                         ContextPtr ctx) {
  if (!ctx) co_return co_await body.read(buf);
  if (ctx->cancelled()) co_return cancelledError();
  auto r = co_await (body.read(buf) || ctx->done());
  if (r.index() == 1) co_return cancelledError();
  co_return std::get<0>(std::move(r));
}

asio::awaitable<Result<void>> readAllUnlessCancelled(http::Body& body, std::string& out,
                                                     ContextPtr ctx) {
  // `used` counts the bytes actually read. makeReadRoom may grow `out` past it, so each read fills
  // only the spare tail.
  std::size_t used = out.size();
  for (;;) {
    http::makeReadRoom(out, used);
    auto n =
        co_await readUnlessCancelled(body, asio::buffer(out.data() + used, out.size() - used), ctx);
    if (!n) {
      // On failure `out` is cut back to the bytes that did arrive, not left with the unused room.
      out.resize(used);
      co_return n.error();
    }
    // A read of zero bytes is the end of the body.
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  co_return Result<void>{};
}

asio::awaitable<void> closeBody(http::Body& body, ContextPtr ctx) {
  // Only a call that was already given up races the close, so a close that waits on the peer
  // cannot hold it. Otherwise the close runs to the end.
  if (ctx && ctx->cancelled()) {
    co_await (body.close() || ctx->done());
  } else {
    co_await body.close();
  }
}

}  // namespace corvane::mcp
