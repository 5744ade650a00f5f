#include "cli/broker.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "cli/names.hpp"
#include "fs/fs.hpp"
#include "tls/client.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

// --- Device TLS -----------------------------------------------------------------------------

Result<std::shared_ptr<asio::ssl::context>> buildClientTLS(const Config& cfg) {
  auto ctx = tls::newClientContext();

  auto cert_pem = fs::readTrustedFile(cfg.DeviceCertPath);
  if (!cert_pem) return cert_pem.error().wrap("load device cert/key");
  auto key_pem = fs::readTrustedFile(cfg.DeviceKeyPath);
  if (!key_pem) return key_pem.error().wrap("load device cert/key");
  // Enrollment writes the key 0600; one copied in by hand may have been left readable.
  warnIfOpenToOthers("device key", cfg.DeviceKeyPath, 0600);
  if (auto r = tls::useKeyPair(*ctx, *cert_pem, *key_pem); !r) {
    return r.error().wrap("load device cert/key");
  }

  auto ca_pem = fs::readTrustedFile(cfg.CACertPath);
  if (!ca_pem) return ca_pem.error().wrap("read CA cert");
  // The platform's CA is trusted on top of the system's roots, not instead of them; without a
  // system store only the CA file counts.
  tls::trustSystemRoots(*ctx, tls::SystemRoots::lazy);
  if (auto r = tls::trustCertificates(*ctx, *ca_pem, cfg.CACertPath); !r) return r.error();
  return ctx;
}

// --- Opening a tunnel -----------------------------------------------------------------------

Result<void> requireTunnelConfig(const Config& cfg, BrokerUse use, std::string_view config_path) {
  if (cfg.BrokerURL.empty()) {
    switch (use) {
      case BrokerUse::oneShot:
      case BrokerUse::forward:
        return errorf("config has no broker_url; run `{}`", command("init"));
      case BrokerUse::stdio:
        return errorf("{} has no broker_url; {}", config_path, runInitFirst());
      case BrokerUse::clusterList:
        return errorf("config has no broker_url — run `{}`", command("init"));
    }
  }
  switch (use) {
    case BrokerUse::oneShot:
      if (cfg.Cluster.empty()) {
        return errorf("no cluster set; run `{}`", command("cluster use <name>"));
      }
      break;
    case BrokerUse::forward:
      if (cfg.Cluster.empty()) return errorf("no cluster set; run `{}`", command("cluster"));
      break;
    case BrokerUse::stdio:
      if (cfg.Cluster.empty()) return errorf("no current cluster; {}", runClusterUseFirst());
      break;
    case BrokerUse::clusterList:
      if (cfg.DeviceCertPath.empty() || cfg.DeviceKeyPath.empty()) {
        return Error("config has no device cert — run `corvane init`");
      }
      break;
  }
  return {};
}

Result<tunnel::DialConfig> deviceDialConfig(const Config& cfg) {
  tunnel::DialConfig dc;
  dc.BrokerURL = cfg.BrokerURL;
  dc.Role = "device";
  // Sent even when empty: the broker, not the laptop, decides what an empty id means.
  dc.Headers.add("X-Device-ID", cfg.DeviceID);
  if (!cfg.DeviceCertPath.empty() && !cfg.DeviceKeyPath.empty()) {
    auto tls = buildClientTLS(cfg);
    if (!tls) return tls.error().wrap("build client TLS");
    dc.TLSConfig = std::move(*tls);
  }
  return dc;
}

asio::awaitable<Result<tunnel::SessionPtr>> openTunnel(Config cfg) {
  if (auto usable = requireTunnelConfig(cfg, BrokerUse::oneShot); !usable) {
    co_return usable.error();
  }
  auto dc = deviceDialConfig(cfg);
  if (!dc) co_return dc.error();
  // Nothing cancels a one-shot command's dial; the handshake timeout bounds it.
  auto background = Context::make(co_await asio::this_coro::executor);
  co_return co_await tunnel::Dial(background, std::move(*dc));
}

}  // namespace corvane::cli
