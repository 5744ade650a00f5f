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

// Who asks for the broker: each command refuses a configuration that cannot reach it in the
// words it has always used. Users and scripts match these texts byte for byte, so the
// wordings below differ on purpose and stay as they are:
//
//   use           without broker_url / without the other requirement
//   oneShot       config has no broker_url; run `zeq init`
//                 no cluster: no cluster set; run `zeq cluster use <name>`
//   forward       config has no broker_url; run `zeq init`
//                 no cluster: no cluster set; run `zeq cluster`
//   stdio         <config path> has no broker_url; run `zeq init` first
//                 no cluster: no current cluster; run `zeq cluster use <name>` first
//   clusterList   config has no broker_url — run `zeq init`
//                 no device cert or key: config has no device cert — run `corvane init`
//
// (oneShot is env, deploy and service; clusterList is `cluster` and `cluster ls`, which need
// no cluster but the device's credentials, since they reach the broker without a tunnel.)
enum class BrokerUse { oneShot, forward, stdio, clusterList };

// The refusal of the first requirement `cfg` misses for `use`, none when it has them all.
// `config_path` is named by stdio's.
Result<void> requireTunnelConfig(const Config& cfg, BrokerUse use,
                                 std::string_view config_path = "");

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
