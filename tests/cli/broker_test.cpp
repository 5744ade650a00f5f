// Reconnecting against the testbed's broker while it is down. The supervisor itself is tested
// without sockets in tests/tunnel/supervisor_test.cpp; the one-shot call and the tunnel HTTP
// client in oneshot_test.cpp.
#include "cli/broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/broker_fixture.hpp"
#include "cli/config.hpp"
#include "cli/tunnel_client.hpp"
#include "e2e/log_messages.hpp"
#include "log/log.hpp"
#include "testbed/testbed.hpp"
#include "tunnel/reconnect.hpp"

namespace corvane::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- Against the testbed --------------------------------------------------------------------

using testing::Broker;
using testing::runAsync;

// The supervisor against a broker that goes away: the log it writes, the pauses it takes,
// requests during and after the outage.
struct Outage {
  // State shared by the test coroutine, the reconnect loop and the pause hook, all on one
  // io_context. It is reset field by field at the start of each outage.
  testbed::Testbed* tb = nullptr;
  Config cfg;
  ContextPtr ctx;
  std::shared_ptr<tunnel::RoundTripper> rt;
  std::shared_ptr<http::Client> client;
  std::vector<std::string> lines;
  // How many times the pause hook has run in the current outage. Only the first pause makes a
  // request.
  int pauses = 0;
  std::string during;  // the error of a request made while the broker is down
  bool loop_done = false;
};

// Sends a request for /api/sandboxes through the tunnel HTTP client. If it fails, the error
// message is stored in `during` and 0 is returned. Otherwise the body is closed and the status
// code is returned.
asio::awaitable<int> getSandboxes(Outage* o) {
  http::OutgoingRequest req;
  req.head.url =
      http::parseUrl(std::string(tunnel::kPlaceholderBaseURL) + "/api/sandboxes").value();
  auto r = co_await o->client->send(std::move(req));
  if (!r) {
    o->during = r.error().message();
    co_return 0;
  }
  co_await r->body->close();
  co_return r->status_code;
}

// Stands in for the backoff wait. On the first pause of an outage it makes a request while the
// broker is down, to capture that error. It sleeps d/1000, so the 2s pause lasts 2 ms and the 5m0s
// cap lasts 300 ms.
asio::awaitable<void> shortPause(Outage* o, std::chrono::nanoseconds d) {
  if (o->pauses++ == 0) co_await getSandboxes(o);
  asio::steady_timer t(co_await asio::this_coro::executor, d / 1000);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls every 5 ms, up to 2000 times (about 10 s), and returns whether or not cond holds. Callers
// check the outcome themselves afterwards.
asio::awaitable<void> waitFor(const std::function<bool()>& cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !cond(); ++i) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Every redial uses the same dial configuration. Only the pause hook is supplied. Once
// reconnectLoop returns, loop_done is set, and the shutdown check waits for that.
asio::awaitable<void> runLoop(Outage* o, tunnel::tunnelSession first, tunnel::DialConfig dc) {
  tunnel::DialFunc dial = [dc](ContextPtr c) { return tunnel::Dial(std::move(c), dc); };
  tunnel::ReconnectHooks hooks{[o](std::chrono::nanoseconds d) { return shortPause(o, d); }, {}};
  co_await tunnel::reconnectLoop(o->ctx, std::move(first), o->rt, std::move(dial),
                                 std::move(hooks));
  o->loop_done = true;
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

asio::awaitable<void> outageAndRecovery(Outage* o) {
  auto ex = co_await asio::this_coro::executor;
  o->ctx = Context::make(ex);
  auto dc = deviceDialConfig(o->cfg).value();
  auto first = co_await tunnel::Dial(o->ctx, dc);
  if (!first) {
    ADD_FAILURE() << first.error().message();
    co_return;
  }
  // The round tripper and client are built once, on the first session. Getting 200 after each
  // outage shows that they keep working across reconnects.
  o->rt = tunnel::NewRoundTripper(*first);
  o->client = newTunnelHTTPClient(o->rt, o->cfg.Cluster);
  // The loop runs detached, so this coroutine can go on to cause outages and watch the log.
  asio::co_spawn(ex, runLoop(o, tunnel::watchSession(*first), dc), asio::detached);
  EXPECT_EQ(co_await getSandboxes(o), 200);

  for (int outage = 0; outage < 2; ++outage) {
    o->lines.clear();
    o->pauses = 0;
    o->during.clear();
    // Asks the testbed for its "down" fault with 300 ms; the test then waits for the reconnected
    // line.
    o->tb->fault("down", boost::json::object{{"ms", 300}});
    co_await waitFor([o] { return has(o->lines, "zeq: tunnel reconnected"); });
    EXPECT_EQ(co_await getSandboxes(o), 200);

    // The first line reports the closed session and the last reports reconnection. Each line in
    // between is a failed attempt whose retry delay doubles from 2s. The index min(i-1, 8) keeps
    // the 5m0s cap for attempts past the ninth.
    const auto& l = o->lines;
    if (l.size() < 3) {
      ADD_FAILURE() << "outage " << outage << ": too few log lines";
      co_return;
    }
    EXPECT_EQ(l.front(), "zeq: tunnel session closed; reconnecting");
    EXPECT_EQ(l.back(), "zeq: tunnel reconnected");
    const char* pauses[] = {"2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s", "4m16s", "5m0s"};
    for (std::size_t i = 1; i + 1 < l.size(); ++i) {
      std::string prefix = fmt::format("zeq: reconnect attempt {} failed: tunnel.Dial: dial ", i);
      std::string suffix = fmt::format(" (retry in {})", pauses[std::min<std::size_t>(i - 1, 8)]);
      EXPECT_TRUE(l[i].starts_with(prefix) && l[i].ends_with(suffix)) << l[i];
    }
    EXPECT_EQ(o->during,
              "Get \"http://provisioner.corvane.invalid/api/sandboxes\": tunnel: "
              "session closed: no live session");
  }

  // Shutting down: cancel, then close what is held. Nothing more is logged.
  o->lines.clear();
  // Cancelling the context before closing the session means the loop ends instead of treating the
  // close as another outage. That is why nothing more may be logged.
  o->ctx->cancel();
  o->rt->Session()->close();
  co_await waitFor([o] { return o->loop_done; });
  EXPECT_TRUE(o->loop_done);
  EXPECT_TRUE(o->lines.empty());
}

// Lets go of the session, the client and the context before the test's io_context goes: their
// timers belong to it.
asio::awaitable<void> outageAndRecoveryThenRelease(Outage* o) {
  co_await outageAndRecovery(o);
  // The client is released before the round tripper it uses, and both before the context.
  o->client.reset();
  o->rt.reset();
  o->ctx.reset();
}

// Each captured line is stripped of its prefix and its trailing newline, so it can be compared
// with plain strings.
TEST_F(Broker, ReconnectsAfterOutagesAndStopsQuietly) {
  Outage o;
  o.tb = tb_;
  o.cfg = cfg_;
  log::setOutput([&o](std::string_view line) {
    auto msg = e2e::logMessage(std::string(line));
    if (msg.ends_with('\n')) msg.pop_back();
    o.lines.push_back(std::move(msg));
  });
  runAsync(outageAndRecoveryThenRelease(&o));
  log::resetOutput();
}

}  // namespace
}  // namespace corvane::cli
