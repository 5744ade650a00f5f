/*
 * Runs a command's platform work over the tunnel. runWithClient checks the configuration, then
 * spawns serve on a fresh io_context with a signal-bound context. serve dials the broker, starts a
 * detached reconnect loop on a child context and builds the platform client, then awaits the work.
 * When serve finishes, its completion handler cancels the signal context and records the status,
 * which runWithClient returns once io.run ends.
 */
#include "cli/sandbox_client.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "cli/binds.hpp"
#include "cli/broker.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/names.hpp"
#include "cli/signals.hpp"
#include "cli/tunnel_client.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/reconnect.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

asio::awaitable<int> serve(Config cfg, ContextPtr ctx, ClientWork work) {
  auto dial_cfg = deviceDialConfig(cfg);
  if (!dial_cfg) {
    die("{}", dial_cfg.error());
    co_return 1;
  }
  auto session = co_await tunnel::Dial(ctx, *dial_cfg);
  // Cancellation during the dial wins over its result: a session that did come up is closed, and
  // 130 is returned.
  if (ctx->cancelled()) {
    if (session) (*session)->close();
    co_return 130;
  }
  if (!session) {
    die("dial broker: {}", session.error());
    co_return 1;
  }
  auto rt = tunnel::NewRoundTripper(*session);
  // The context is cancelled before the session closes, so the supervisor does not re-dial.
  struct Close {
    ContextPtr ctx;
    std::shared_ptr<tunnel::RoundTripper> rt;
    ~Close() {
      ctx->cancel();
      if (auto s = rt->Session()) s->close();
    }
  };
  auto supervised = ctx->child();
  // Declared after supervised, so on every way out of serve it cancels the reconnect loop's
  // context and closes the session in use.
  Close close{supervised, rt};
  asio::co_spawn(co_await asio::this_coro::executor,
                 tunnel::reconnectLoop(supervised, tunnel::watchSession(*session), rt, *dial_cfg),
                 asio::detached);
  auto http_client = newTunnelHTTPClient(rt, cfg.Cluster);
  // The hook keeps a client of its own: one holding the command's client would hold itself.
  auto hook = applyClusterDefaults(cfg.Cluster, newTunnelPlatformClient(http_client));
  ClientPtr client = newTunnelPlatformClient(http_client, std::move(hook));
  co_return co_await work(ctx, client);
}

}  // namespace

int runWithClient(ClientWork work) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {} ({})", loaded.config.error(), runInitFirst());
    return 1;
  }
  const Config& cfg = *loaded.config;
  if (cfg.BrokerURL.empty()) {
    die("config has no broker_url; run `{}`", command("init"));
    return 1;
  }
  if (cfg.Cluster.empty()) {
    die("no cluster set; run `{}`", command("cluster"));
    return 1;
  }
  asio::io_context io;
  // Stays 1 unless the completion handler records serve's status.
  int status = 1;
  {
    auto sig = signalContext(io);
    asio::co_spawn(io, serve(cfg, sig.ctx, std::move(work)),
                   [&status, &sig](std::exception_ptr e, int s) {
                     // The signal context is cancelled first so its handling ends and io.run can
                     // return; an exception from serve is thrown again out of io.run, leaving
                     // status at 1.
                     sig.cancel();
                     if (e) std::rethrow_exception(e);
                     status = s;
                   });
    io.run();
  }
  return status;
}

asio::awaitable<Result<platform::SandboxInfo>> findSandbox(ContextPtr ctx, ClientPtr client,
                                                           std::string id) {
  auto info = co_await client->GetSandbox(std::move(ctx), id);
  // The sandbox id is put before the client's error message, as in "sandbox <id>: ...".
  if (!info) co_return wrapf(info.error(), "sandbox {}", id);
  co_return info;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace corvane::cli
