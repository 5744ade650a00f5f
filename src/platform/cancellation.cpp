#include "platform/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

namespace corvane::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Error cancelledError() { return Error(asio::error::operation_aborted, "context canceled"); }

asio::awaitable<Result<http::Response>> sendUnlessCancelled(const http::Client& client,
                                                            http::OutgoingRequest req,
                                                            ContextPtr ctx) {
  const std::string prefix =
      http::methodWord(req.head.method) + " \"" + http::urlString(req.head.url) + "\"";
  if (!ctx) co_return co_await client.send(std::move(req));
  // Nothing is sent for a call that was given up before it started.
  auto r = co_await ctx->abortable(client.send(std::move(req)));
  if (!r) co_return cancelledError().wrap(prefix);
  co_return std::move(*r);
}

asio::awaitable<Result<std::size_t>> readUnlessCancelled(http::Body& body, asio::mutable_buffer buf,
                                                         ContextPtr ctx) {
  if (!ctx) co_return co_await body.read(buf);
  auto r = co_await ctx->abortable(body.read(buf));
  if (!r) co_return cancelledError();
  co_return std::move(*r);
}

namespace {

// Reads the rest of `body` into `out` past `used`, which always counts what has arrived, so the
// caller can trim `out` whichever way this ends (aborted included).
asio::awaitable<Result<void>> readInto(http::Body& body, std::string& out, std::size_t& used) {
  for (;;) {
    http::makeBoundedReadRoom(out, used, http::kMaxBody);
    auto n = co_await body.read(asio::buffer(out.data() + used, out.size() - used));
    if (!n) co_return n.error();
    if (*n == 0) co_return Result<void>{};
    used += *n;
    if (used > http::kMaxBody) {
      used = http::kMaxBody;
      co_return http::bodyTooLarge(http::kMaxBody);
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> readAllUnlessCancelled(http::Body& body, std::string& out,
                                                     ContextPtr ctx) {
  std::size_t used = out.size();
  Result<void> r;
  if (!ctx) {
    r = co_await readInto(body, out, used);
  } else {
    // One task for the whole body rather than one per read: each is a turn of the event loop,
    // which costs more than a small answer's reads.
    auto ended = co_await ctx->abortable(readInto(body, out, used));
    r = ended ? std::move(*ended) : cancelledError();
  }
  out.resize(used);
  co_return r;
}

asio::awaitable<void> closeBody(http::Body& body, ContextPtr ctx, const Result<void>& read) {
  // Reading the rest of an answer refused for its size could take as long as the peer likes.
  if (!read && read.error().is(http::Errc::body_too_large)) {
    body.abort();
    co_return;
  }
  co_await closeBody(body, std::move(ctx));
}

asio::awaitable<void> closeBody(http::Body& body, ContextPtr ctx) {
  if (ctx && ctx->cancelled()) {
    co_await (body.close() || ctx->done());
  } else {
    co_await body.close();
  }
}

}  // namespace corvane::platform
