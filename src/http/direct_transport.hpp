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
#include <chrono>
#include <cstddef>
#include <memory>

#include "http/client.hpp"

namespace corvane::http {

// How long a direct request may wait on the server. Enrollment and the cluster list are small
// exchanges a person waits for at the terminal; a server that accepts and then says nothing
// must end them with an error, not hold them for good.
struct DirectDeadlines {
  // Resolving, the TCP connect and, for https, the TLS handshake together.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // The longest the server may go without taking a byte of the request or sending one of the
  // answer.
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  // The whole round trip, however the bytes trickle in.
  std::chrono::milliseconds total = std::chrono::minutes(2);
};

class DirectTransport final : public Transport {
 public:
  // `tls` serves https URLs. Without one, https verifies the server against the system's
  // trusted roots and presents no client certificate. Either way the server's certificate
  // must name the URL's host as tls::verifyServer checks it, exactly as for the tunnel.
  explicit DirectTransport(std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                           DirectDeadlines deadlines = {});

  // Connects, sends the request, reads the whole answer and closes the connection; the
  // response body then reads from memory. Plain http goes to a loopback host only
  // (requireSecureTransport); nothing is dialled otherwise. Failures read "dial tcp
  // <host:port>: <reason>", "tls handshake: <reason>", "write request: ...", "read response:
  // ...", and when a deadline passes "dial tcp <host:port>: no connection within 30s", "tls
  // handshake: no answer within 30s", "write request: the server took nothing for 30s", "read
  // response: the server sent nothing for 30s", "read response: no complete answer within
  // 2m0s". The request's context is not consulted.
  boost::asio::awaitable<Result<Response>> roundTrip(OutgoingRequest req) override;

  // An answer larger than http::kMaxBody is refused ("read response: body larger than
  // 16 MiB") rather than held in memory.

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  DirectDeadlines deadlines_;
};

}  // namespace corvane::http
