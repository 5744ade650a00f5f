#pragma once
// The command-level side of the broker tunnel: the device's TLS credentials, opening a tunnel
// from the configuration.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "cli/config.hpp"
#include "context/context.hpp"
#include "error/error.hpp"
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

}  // namespace corvane::cli
