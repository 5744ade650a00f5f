#pragma once
// A transport that reaches the server itself, over TCP or TLS, with no tunnel in between: the
// two requests the laptop sends before a tunnel can exist, enrollment with the control plane
// and the broker's cluster list. One connection per request, closed once the answer is read.
//
//   DirectTransport direct;                     // https: the system's trust store, no client cert
//   DirectTransport device(*buildClientTLS(cfg));  // https: the device's mutual TLS
//   auto resp = co_await direct.roundTrip({.head = {.method = "POST", .url = url}, .body = b});

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>

#include "http/client.hpp"

namespace corvane::http {

class DirectTransport final : public Transport {
 public:
  // `tls` serves https URLs. Without one, https verifies the server against the system's
  // trusted roots and presents no client certificate. Either way the server's certificate
  // must name the URL's host as tls::verifyServer checks it, exactly as for the tunnel.
  explicit DirectTransport(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // Connects, sends the request, reads the whole answer and closes the connection; the
  // response body then reads from memory. Failures read "dial tcp <host:port>: <reason>",
  // "tls handshake: <reason>", "write request: ...", "read response: ...". The request's
  // context is not consulted: these calls have no overall time limit.
  boost::asio::awaitable<Result<Response>> roundTrip(OutgoingRequest req) override;

  // An answer larger than http::kMaxBody is refused ("read response: body larger than
  // 16 MiB") rather than held in memory.

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace corvane::http
