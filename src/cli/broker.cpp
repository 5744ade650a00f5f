#include "cli/broker.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/die.hpp"
#include "cli/names.hpp"
#include "fs/fs.hpp"
#include "http/token.hpp"
#include "http/url.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "text/duration.hpp"
#include "text/quote.hpp"
#include "tls/client.hpp"

namespace corvane::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// --- Device TLS -----------------------------------------------------------------------------

Result<std::shared_ptr<asio::ssl::context>> buildClientTLS(const Config& cfg) {
  auto ctx = tls::newClientContext();

  auto cert_pem = fs::readFile(cfg.DeviceCertPath);
  if (!cert_pem) return cert_pem.error().wrap("load device cert/key");
  auto key_pem = fs::readFile(cfg.DeviceKeyPath);
  if (!key_pem) return key_pem.error().wrap("load device cert/key");
  // Enrollment writes the key 0600; one copied in by hand may have been left readable.
  warnIfOpenToOthers("device key", cfg.DeviceKeyPath, 0600);
  if (auto r = tls::useKeyPair(*ctx, *cert_pem, *key_pem); !r) {
    return r.error().wrap("load device cert/key");
  }

  auto ca_pem = fs::readFile(cfg.CACertPath);
  if (!ca_pem) return ca_pem.error().wrap("read CA cert");
  // The platform's CA is trusted on top of the system's roots, not instead of them; without a
  // system store only the CA file counts.
  tls::trustSystemRoots(*ctx, tls::SystemRoots::lazy);
  if (auto r = tls::trustCertificates(*ctx, *ca_pem, cfg.CACertPath); !r) return r.error();
  return ctx;
}

// --- Opening a tunnel -----------------------------------------------------------------------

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
  if (cfg.BrokerURL.empty()) {
    co_return errorf("config has no broker_url; run `{}`", command("init"));
  }
  if (cfg.Cluster.empty()) {
    co_return errorf("no cluster set; run `{}`", command("cluster use <name>"));
  }
  auto dc = deviceDialConfig(cfg);
  if (!dc) co_return dc.error();
  // Nothing cancels a one-shot command's dial; the handshake timeout bounds it.
  auto background = Context::make(co_await asio::this_coro::executor);
  co_return co_await tunnel::Dial(background, std::move(*dc));
}

// --- Reconnect supervision ------------------------------------------------------------------

tunnelSession watchSession(tunnel::SessionPtr session) {
  // Not a coroutine: it hands back the session's own wait, which keeps `session` alive.
  return {[session]() { return session->closed(); }};
}

namespace {

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The pauses of an outage: 2s doubling to 5m, counting afresh after 10 quiet minutes.
constexpr tunnel::BackoffConfig kReconnectBackoff{std::chrono::seconds(2), std::chrono::minutes(5),
                                                  std::chrono::minutes(10), 0};

}  // namespace

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                    std::shared_ptr<tunnel::RoundTripper> rt, DialFunc dial,
                                    ReconnectHooks hooks) {
  if (!hooks.sleep) hooks.sleep = sleepFor;
  if (!hooks.now) hooks.now = tunnel::Backoff::Clock::now;
  for (;;) {
    co_await (watched.CloseChan() || ctx->done());
    // The command closes its session only after cancelling, so a shutdown never looks like
    // an outage.
    if (ctx->cancelled()) co_return;
    LOG("zeq: tunnel session closed; reconnecting");

    // Each outage counts its attempts from 1 again.
    tunnel::Backoff backoff(kReconnectBackoff, hooks.now);
    tunnel::SessionPtr fresh;
    for (;;) {
      if (ctx->cancelled()) co_return;
      auto dialled = co_await dial(ctx);
      if (dialled) {
        fresh = std::move(*dialled);
        break;
      }
      auto pause = backoff.Next();
      LOG("zeq: reconnect attempt {} failed: {} (retry in {})", backoff.Attempts(), dialled.error(),
          text::formatDuration(pause));
      co_await (hooks.sleep(pause) || ctx->done());
      if (ctx->cancelled()) co_return;
    }
    // Cancelled while the dial was under way: the command has already closed what it held and
    // would never close this one.
    if (ctx->cancelled()) {
      fresh->close();
      co_return;
    }
    LOG("zeq: tunnel reconnected");
    rt->SetSession(fresh);
    watched = watchSession(fresh);
  }
}

namespace {

asio::awaitable<Result<tunnel::SessionPtr>> dialWith(ContextPtr ctx, tunnel::DialConfig cfg) {
  co_return co_await tunnel::Dial(std::move(ctx), std::move(cfg));
}

}  // namespace

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                    std::shared_ptr<tunnel::RoundTripper> rt,
                                    tunnel::DialConfig cfg) {
  DialFunc dial = [cfg = std::move(cfg)](ContextPtr c) { return dialWith(std::move(c), cfg); };
  co_await reconnectLoop(std::move(ctx), std::move(watched), std::move(rt), std::move(dial));
}

}  // namespace corvane::cli
