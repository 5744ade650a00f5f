#pragma once
// The command-level side of the broker tunnel: the device's TLS credentials, opening a tunnel
// from the configuration, the HTTP client whose requests carry the current cluster, the
// one-shot provisioner call of `env set`, `service bind` and `deploy`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config.hpp"
#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {

// Stamps the cluster a request is for on every request, as the one `X-Cluster` value, so the
// broker can route it. The caller's request is never changed: the transport works on a copy.
class clusterStampedRT final : public http::Transport {
 public:
  clusterStampedRT(std::shared_ptr<http::Transport> next, std::string cluster)
      : next_(std::move(next)), cluster_(std::move(cluster)) {}

  boost::asio::awaitable<Result<http::Response>> RoundTrip(http::OutgoingRequest req);
  boost::asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    return RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::string cluster_;
};

// The tunnel HTTP client: requests travel over `rt`'s session with `cluster` stamped on them.
std::shared_ptr<http::Client> newTunnelHTTPClient(std::shared_ptr<tunnel::RoundTripper> rt,
                                                  std::string cluster);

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

// The whole one-shot provisioner call: loads the configuration, opens a tunnel, sends
// `method` to the placeholder base URL + `path` with `body` as JSON (when given), prints the
// answer on standard output (an empty body as "ok", JSON re-indented, anything else as it came)
// and closes the tunnel. Every failure goes through `die`. Returns the exit status, 0 or 1.
int callProvisioner(std::string method, std::string path,
                    std::optional<boost::json::value> body = std::nullopt);

// `body` re-indented by two blanks per level with its tokens kept exactly as sent (numbers,
// escapes, key order) and its trailing white space kept; none when it is not one JSON value.
std::optional<std::string> indentJSON(std::string_view body);

}  // namespace corvane::cli
