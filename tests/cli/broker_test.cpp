// The command-level tunnel pieces: the reconnect supervisor driven by a scripted dial over
// sessions on socket pairs, then reconnecting against the testbed's broker while it is down.
// The one-shot call and the tunnel HTTP client are tested in oneshot_test.cpp.
#include "cli/broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "cli/broker_fixture.hpp"
#include "cli/config.hpp"
#include "cli/tunnel_client.hpp"
#include "log/log.hpp"
#include "testbed/testbed.hpp"

namespace corvane::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using LocalSocket = asio::local::stream_protocol::socket;

// --- reconnectLoop --------------------------------------------------------------------------

// A session whose broker end the test holds: dropping `peer` ends the session.
struct FakeTunnel {
  std::shared_ptr<LocalSocket> peer;
  tunnel::SessionPtr session;
};

FakeTunnel fakeTunnel(asio::io_context& io) {
  LocalSocket ours(io);
  auto peer = std::make_shared<LocalSocket>(io);
  asio::local::connect_pair(ours, *peer);
  auto s = tunnel::yamux::Session::client(tunnel::yamux::makeByteStream(std::move(ours)), {});
  return {peer, s.value()};
}

class Reconnect : public ::testing::Test {
 public:
  Reconnect() {
    log::setOutput([this](std::string_view line) {
      // The logger's date, time and position prefix ends at the first ": " after the file.
      auto at = line.find(".cpp:");
      auto msg = line.substr(line.find(": ", at) + 2);
      if (msg.ends_with('\n')) msg.remove_suffix(1);
      lines_.emplace_back(msg);
    });
    ctx_ = Context::make(io_.get_executor());
    first_ = fakeTunnel(io_);
    rt_ = tunnel::NewRoundTripper(first_.session);
  }
  ~Reconnect() override { log::resetOutput(); }

  // Each dial takes the next scripted outcome: a session, or an error when none is left
  // scripted with `fail`.
  DialFunc dial() {
    return [this](ContextPtr) -> asio::awaitable<Result<tunnel::SessionPtr>> {
      return dialNext(this);
    };
  }
  static asio::awaitable<Result<tunnel::SessionPtr>> dialNext(Reconnect* t) {
    ++t->dials_;
    if (t->on_dial_) t->on_dial_();
    if (t->script_.empty()) co_return Error("dial tcp 127.0.0.1:1: connect: connection refused");
    auto next = t->script_.front();
    t->script_.pop_front();
    if (!next) co_return Error("dial tcp 127.0.0.1:1: connect: connection refused");
    co_return next;
  }
  ReconnectHooks hooks() {
    return {[this](std::chrono::nanoseconds d) { return pause(this, d); }, {}};
  }
  // Pauses are recorded and shortened, so a schedule of minutes runs in milliseconds.
  static asio::awaitable<void> pause(Reconnect* t, std::chrono::nanoseconds d) {
    t->pauses_.push_back(d);
    if (t->on_pause_) t->on_pause_();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void start() {
    asio::co_spawn(io_, reconnectLoop(ctx_, watchSession(first_.session), rt_, dial(), hooks()),
                   [this](std::exception_ptr e) {
                     loop_done_ = true;
                     if (e) std::rethrow_exception(e);
                   });
  }
  // Runs until `until` holds (checked every millisecond) or 10 s pass.
  void runUntil(const std::function<bool()>& until) {
    for (int i = 0; i < 10000 && !until(); ++i) io_.run_for(1ms);
    io_.restart();
  }
  // Lets whatever is pending happen; a live session keeps the loop waiting all along.
  void settle() {
    io_.run_for(20ms);
    io_.restart();
  }
  void shutdown() {
    ctx_->cancel();
    if (auto s = rt_->Session()) s->close();
    runUntil([this] { return loop_done_; });
  }

  asio::io_context io_;
  ContextPtr ctx_;
  FakeTunnel first_;
  std::shared_ptr<tunnel::RoundTripper> rt_;
  std::deque<tunnel::SessionPtr> script_;  // null: a failed dial
  std::vector<std::string> lines_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::function<void()> on_dial_;
  std::function<void()> on_pause_;
  int dials_ = 0;
  bool loop_done_ = false;
};

const std::string kFailed = "dial tcp 127.0.0.1:1: connect: connection refused";

TEST_F(Reconnect, OutagesAreLoggedNumberedAndEachStartsAtOne) {
  auto second = fakeTunnel(io_);
  auto third = fakeTunnel(io_);
  script_ = {nullptr, nullptr, nullptr, second.session, nullptr, third.session};
  start();
  settle();  // nothing happens while the session lives
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(dials_, 0);

  first_.peer->close();
  runUntil([&] { return rt_->Session() == second.session; });
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "zeq: tunnel session closed; reconnecting",
                        "zeq: reconnect attempt 1 failed: " + kFailed + " (retry in 2s)",
                        "zeq: reconnect attempt 2 failed: " + kFailed + " (retry in 4s)",
                        "zeq: reconnect attempt 3 failed: " + kFailed + " (retry in 8s)",
                        "zeq: tunnel reconnected",
                    }));
  EXPECT_FALSE(second.session->isClosed());

  // A second outage gets a backoff of its own.
  lines_.clear();
  second.peer->close();
  runUntil([&] { return rt_->Session() == third.session; });
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "zeq: tunnel session closed; reconnecting",
                        "zeq: reconnect attempt 1 failed: " + kFailed + " (retry in 2s)",
                        "zeq: tunnel reconnected",
                    }));

  lines_.clear();
  shutdown();
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  EXPECT_TRUE(third.session->isClosed());
}

TEST_F(Reconnect, LongOutageStaysAtFiveMinutes) {
  on_pause_ = [this] {
    if (pauses_.size() == 12) ctx_->cancel();
  };
  start();
  first_.peer->close();
  runUntil([this] { return loop_done_; });
  ASSERT_EQ(pauses_.size(), 12u);
  EXPECT_EQ(pauses_[7], 256s);
  EXPECT_EQ(pauses_[8], 300s);
  EXPECT_EQ(pauses_[11], 300s);
  EXPECT_EQ(lines_.back(), "zeq: reconnect attempt 12 failed: " + kFailed + " (retry in 5m0s)");
}

TEST_F(Reconnect, ShutdownIsNotAnOutage) {
  start();
  settle();
  shutdown();
  EXPECT_TRUE(loop_done_);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(dials_, 0);
}

TEST_F(Reconnect, InterruptDuringPauseEndsWithoutAnotherDial) {
  on_pause_ = [this] { ctx_->cancel(); };
  start();
  first_.peer->close();
  runUntil([this] { return loop_done_; });
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(Reconnect, SessionDialledDuringShutdownIsClosedNotKept) {
  auto late = fakeTunnel(io_);
  script_ = {late.session};
  // The command shuts down while the dial is under way: it cancels and closes what it holds.
  on_dial_ = [this] {
    ctx_->cancel();
    if (auto s = rt_->Session()) s->close();
  };
  start();
  first_.peer->close();
  runUntil([this] { return loop_done_; });
  EXPECT_TRUE(late.session->isClosed());
  EXPECT_NE(rt_->Session(), late.session);
  EXPECT_EQ(lines_, (std::vector<std::string>{"zeq: tunnel session closed; reconnecting"}));
}

// --- Against the testbed --------------------------------------------------------------------

using testing::Broker;
using testing::runAsync;

// The supervisor against a broker that goes away: the log it writes, the pauses it takes,
// requests during and after the outage.
struct Outage {
  testbed::Testbed* tb = nullptr;
  Config cfg;
  ContextPtr ctx;
  std::shared_ptr<tunnel::RoundTripper> rt;
  std::shared_ptr<http::Client> client;
  std::vector<std::string> lines;
  int pauses = 0;
  std::string during;  // the error of a request made while the broker is down
  bool loop_done = false;
};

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

asio::awaitable<void> shortPause(Outage* o, std::chrono::nanoseconds d) {
  if (o->pauses++ == 0) co_await getSandboxes(o);
  asio::steady_timer t(co_await asio::this_coro::executor, d / 1000);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> waitFor(const std::function<bool()>& cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !cond(); ++i) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> runLoop(Outage* o, tunnelSession first, tunnel::DialConfig dc) {
  DialFunc dial = [dc](ContextPtr c) { return tunnel::Dial(std::move(c), dc); };
  ReconnectHooks hooks{[o](std::chrono::nanoseconds d) { return shortPause(o, d); }, {}};
  co_await reconnectLoop(o->ctx, std::move(first), o->rt, std::move(dial), std::move(hooks));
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
  o->rt = tunnel::NewRoundTripper(*first);
  o->client = newTunnelHTTPClient(o->rt, o->cfg.Cluster);
  asio::co_spawn(ex, runLoop(o, watchSession(*first), dc), asio::detached);
  EXPECT_EQ(co_await getSandboxes(o), 200);

  for (int outage = 0; outage < 2; ++outage) {
    o->lines.clear();
    o->pauses = 0;
    o->during.clear();
    o->tb->fault("down", boost::json::object{{"ms", 300}});
    co_await waitFor([o] { return has(o->lines, "zeq: tunnel reconnected"); });
    EXPECT_EQ(co_await getSandboxes(o), 200);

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
  o->client.reset();
  o->rt.reset();
  o->ctx.reset();
}

TEST_F(Broker, ReconnectsAfterOutagesAndStopsQuietly) {
  Outage o;
  o.tb = tb_;
  o.cfg = cfg_;
  log::setOutput([&o](std::string_view line) {
    auto at = line.find(".cpp:");
    auto msg = line.substr(line.find(": ", at) + 2);
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    o.lines.emplace_back(msg);
  });
  runAsync(outageAndRecoveryThenRelease(&o));
  log::resetOutput();
}

}  // namespace
}  // namespace corvane::cli
