#pragma once
// HTTP over the tunnel: every request takes a fresh stream of the current yamux session, goes
// out as a plain HTTP/1.1 message (the broker reads the Host header to route it) and reads its
// answer from the same stream. The response body owns the stream; closing the body releases it.
//
//   auto rt = NewRoundTripper(session);
//   http::Client client(rt);
//   auto resp = co_await client.send({.head = {.method = "GET", .url = url}});
//   ...
//   rt->SetSession(redialled);   // the reconnect loop swaps sessions under running requests

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "http/client.hpp"
#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel {

// Provisioner requests are addressed here. The name is never resolved: only its host reaches
// the broker, in the Host header, and `.invalid` guarantees it can never mean a real machine.
inline constexpr std::string_view kPlaceholderBaseURL = "http://provisioner.corvane.invalid";

enum class TransportErrc {
  sessionClosed = 1,  // no live session to open a stream on: "tunnel: session closed"
};

// The cause every "no stream could be had" failure carries, so a caller can tell a missing
// tunnel from a failed exchange: `err.is(tunnel::ErrSessionClosed)`.
inline constexpr TransportErrc ErrSessionClosed = TransportErrc::sessionClosed;

const boost::system::error_category& transportCategory();

inline boost::system::error_code make_error_code(TransportErrc e) {
  return {static_cast<int>(e), transportCategory()};
}

using SessionPtr = std::shared_ptr<yamux::Session>;

#if defined(_LIBCPP_VERSION)
// libc++ has no std::atomic<std::shared_ptr>; the atomic free functions on a plain pointer do
// the same job, under a lock of the library's own.
class AtomicSessionPtr {
 public:
  explicit AtomicSessionPtr(SessionPtr p) : p_(std::move(p)) {}
  SessionPtr load() const { return std::atomic_load(&p_); }
  void store(SessionPtr p) { std::atomic_store(&p_, std::move(p)); }

 private:
  SessionPtr p_;
};
#else
using AtomicSessionPtr = std::atomic<SessionPtr>;
#endif

class RoundTripper final : public http::Transport {
 public:
  explicit RoundTripper(SessionPtr session);

  // The session requests currently start on; none before the first one is set.
  SessionPtr Session() const { return session_.load(); }
  // Replaces the session whole. Requests already under way keep the stream they started on.
  void SetSession(SessionPtr session) { session_.store(std::move(session)); }

  // Sends the request on a new stream and reads the response head. On success the body holds
  // the stream until it is closed. The request's context is deliberately not consulted: a
  // request ends when its answer arrives or its stream or session fails.
  boost::asio::awaitable<Result<http::Response>> RoundTrip(http::OutgoingRequest req);
  boost::asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    return RoundTrip(std::move(req));
  }

 private:
  // Read and replaced from any task without a lock.
  AtomicSessionPtr session_;
};

std::shared_ptr<RoundTripper> NewRoundTripper(SessionPtr session);

}  // namespace corvane::tunnel

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::TransportErrc> : std::true_type {};
