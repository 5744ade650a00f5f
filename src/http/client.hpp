#pragma once
// The HTTP client as the rest of the program uses it: a `Transport` moves one request and
// hands back the response with a body still to be read (over a tunnel stream, a socket); a
// `Client` wraps a transport and reports a failure with the method and URL in front, the way
// callers print it ("Post \"http://...\": tunnel: session closed: no live session").

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/error.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

namespace corvane::http {

// The most of an answer's body the program reads whole (a JSON answer, an error body, a code
// execution's event stream): a platform that answers more is refused with
// Errc::body_too_large rather than held in memory. 16 MiB is also what one MCP message may
// carry, so an answer past it could not reach the client anyway.
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// A response body that owns what it reads from. Read until it reports 0 (the end), then
// close; closing early is fine and releases the stream (after draining, where the body says
// so). Bodies of upgraded exchanges also accept writes.
class Body {
 public:
  virtual ~Body() = default;
  // 0 at the end of the body.
  virtual boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buf) = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> write(boost::asio::const_buffer buf) = 0;
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  // Gives the body up at once, without reading what is left: for an answer refused half-way
  // (too large, or a stream that may never end), where close() would read it to its end.
  // The default suits bodies already held whole.
  virtual void abort() {}
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK", or "200" when the peer sent no reason phrase
  Headers headers;
  std::unique_ptr<Body> body;  // never null on success
};

// One request: the head, and the body bytes (its length is set from them unless the head
// says the length is unknown, which sends them chunked).
struct OutgoingRequest {
  Request head;
  std::string body;
  // The caller's context; a transport may ignore it (the tunnel does, on purpose).
  ContextPtr context;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<Result<Response>> roundTrip(OutgoingRequest req) = 0;
};

// "Post", "Get": the method as a client error names it.
inline std::string methodWord(std::string_view method) {
  std::string w(method);
  for (std::size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(w[i]));
  return w;
}

inline std::string urlString(const Url& u) {
  std::string s = u.scheme + "://" + u.host + u.path;
  if (!u.query.empty()) s += "?" + u.query;
  return s;
}

// Makes room in `out` past its first `used` bytes for the next read of a body read whole:
// 4 KiB at first, then as much again as has arrived. Most answers are a few hundred bytes, and
// a fixed big buffer per request (zero-filled, and paged in afresh whenever the heap was
// trimmed) cost more than the whole rest of a small call; a large body still reads in ever
// larger pieces.
inline void makeReadRoom(std::string& out, std::size_t used) {
  const std::size_t room = std::max<std::size_t>(4096, used);
  if (out.size() - used < room / 4) out.resize(used + room);
}

// Makes room in `out` for the next read of a body read whole, as makeReadRoom does, but never
// past `limit` and one byte: that byte tells a body of exactly `limit` bytes from a longer one.
inline void makeBoundedReadRoom(std::string& out, std::size_t used, std::size_t limit) {
  makeReadRoom(out, used);
  if (out.size() > limit + 1) out.resize(std::max(used + 1, limit + 1));
}

// Reads a body to its end into `out`, at most `limit` bytes in all; on a read error `out`
// keeps what was read, and a longer body fails with bodyTooLarge() (the caller then aborts
// it rather than reading the rest).
inline boost::asio::awaitable<Result<void>> readAll(Body& body, std::string& out,
                                                    std::size_t limit = kMaxBody) {
  std::size_t used = out.size();
  for (;;) {
    makeBoundedReadRoom(out, used, limit);
    auto n = co_await body.read(boost::asio::buffer(out.data() + used, out.size() - used));
    if (!n) {
      out.resize(used);
      co_return n.error();
    }
    if (*n == 0) break;
    used += *n;
    if (used > limit) {
      out.resize(limit);
      co_return bodyTooLarge(limit);
    }
  }
  out.resize(used);
  co_return Result<void>{};
}

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Sends the request; a transport failure reads `<Method> "<url>": <cause>`, keeping the cause.
  boost::asio::awaitable<Result<Response>> send(OutgoingRequest req) const {
    std::string prefix = methodWord(req.head.method) + " \"" + urlString(req.head.url) + "\"";
    auto r = co_await transport_->roundTrip(std::move(req));
    if (!r) co_return r.error().wrap(prefix);
    co_return r;
  }

  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace corvane::http
