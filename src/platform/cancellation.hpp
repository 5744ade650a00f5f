#pragma once
// A tool call that the AI client cancels must stop waiting for the platform at once, whatever
// the transport under the HTTP client does with a cancelled context (the tunnel ignores it).
// These make one step of an exchange a task the call's context aborts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"

namespace corvane::platform {

// The error an abandoned step reports.
Error cancelledError();

// client.send(req), or, once `ctx` is cancelled, `<Method> "<url>": context canceled`.
boost::asio::awaitable<Result<http::Response>> sendUnlessCancelled(const http::Client& client,
                                                                   http::OutgoingRequest req,
                                                                   ContextPtr ctx);

// One read of `body`, or cancelledError() once `ctx` is cancelled.
boost::asio::awaitable<Result<std::size_t>> readUnlessCancelled(http::Body& body,
                                                                boost::asio::mutable_buffer buf,
                                                                ContextPtr ctx);

// The rest of `body` appended to `out`, at most http::kMaxBody bytes; on an error `out` keeps
// what was read.
boost::asio::awaitable<Result<void>> readAllUnlessCancelled(http::Body& body, std::string& out,
                                                            ContextPtr ctx);

// Closes `body`. A body's close may drain what the peer still sends, which after a
// cancellation could last as long as the execution does, so then the close is cut short too.
boost::asio::awaitable<void> closeBody(http::Body& body, ContextPtr ctx);
// The same after reading it whole with `read` as the outcome: a body refused for its size is
// aborted instead, since closing would read the rest of it first.
boost::asio::awaitable<void> closeBody(http::Body& body, ContextPtr ctx, const Result<void>& read);

}  // namespace corvane::platform
