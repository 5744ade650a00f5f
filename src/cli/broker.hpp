#pragma once
// The command-level side of the broker tunnel: the device's TLS credentials, opening a tunnel
// from the configuration, and the supervisor that re-dials the broker for `stdio` whenever its
// session ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config.hpp"
#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "tunnel/backoff.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {

// The device's mutual-TLS client configuration: the certificate chain and key from the
// configured files, the system roots plus every certificate of the CA file, TLS 1.2 at least.
// Built fresh on every call. Errors: "load device cert/key: ...", "read CA cert: ...",
// "<ca path>: no PEM certificates found".
Result<std::shared_ptr<boost::asio::ssl::context>> buildClientTLS(const Config& cfg);

// The tunnel parameters of a device: the broker URL, role "device", its id in X-Device-ID and,
// when both credential paths are configured, the device TLS configuration (a failure to build
// it reads "build client TLS: ...").
Result<tunnel::DialConfig> deviceDialConfig(const Config& cfg);

// A tunnel session for a command that sends a few requests and exits; the caller closes it.
// Refuses a configuration without a broker URL or a cluster.
boost::asio::awaitable<Result<tunnel::SessionPtr>> openTunnel(Config cfg);

// What the reconnect loop watches of a session: the notification that it has ended.
struct tunnelSession {
  std::function<boost::asio::awaitable<void>()> CloseChan;
};
tunnelSession watchSession(tunnel::SessionPtr session);

using DialFunc = std::function<boost::asio::awaitable<Result<tunnel::SessionPtr>>(ContextPtr)>;

// Seams for tests: how a pause is waited out and the backoff's clock. Empty members mean a
// steady timer and the steady clock.
struct ReconnectHooks {
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  tunnel::Backoff::Now now;
};

// Watches `watched`; when it ends while `ctx` is live, logs it, re-dials with doubling pauses
// (a fresh backoff per outage, no limit on attempts) and swaps the new session into `rt`.
// Returns once `ctx` is done, without logging: a command shutting down cancels `ctx` first and
// only then closes the session.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                           std::shared_ptr<tunnel::RoundTripper> rt, DialFunc dial,
                                           ReconnectHooks hooks = {});
// The same, re-dialling with exactly the parameters of the first dial.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                           std::shared_ptr<tunnel::RoundTripper> rt,
                                           tunnel::DialConfig cfg);

}  // namespace corvane::cli
