// The reconnect supervisor: its decisions driven event by event, without sockets or clocks;
// then the loop that carries them out, over sessions on socket pairs with a scripted dial.
#include "tunnel/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <vector>

#include "e2e/log_messages.hpp"
#include "log/log.hpp"
#include "text/duration.hpp"
#include "tunnel/reconnect.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using S = Supervisor;

const std::string kRefused = "dial tcp 127.0.0.1:1: connect: connection refused";

// An action as the table writes it.
std::string describe(const S::Action& a) {
  struct {
    std::string operator()(const S::Dial&) const { return "dial"; }
    std::string operator()(const S::Sleep& s) const {
      return "sleep " + text::formatDuration(s.pause);
    }
    std::string operator()(const S::Log& l) const { return "log " + l.line; }
    std::string operator()(const S::Swap&) const { return "swap"; }
    std::string operator()(const S::Close&) const { return "close"; }
    std::string operator()(const S::Stop&) const { return "stop"; }
    std::string operator()(const S::Probe& p) const {
      return "probe " + text::formatDuration(p.within);
    }
    std::string operator()(const S::Abandon&) const { return "abandon"; }
    std::string operator()(const S::Watch&) const { return "watch"; }
  } v;
  return std::visit(v, a);
}

struct Step {
  S::Event event;
  std::chrono::nanoseconds at;    // when it happens, from the start of the case
  std::vector<std::string> want;  // the actions, described
};

std::string attemptFailed(int n, const char* pause) {
  return "log zeq: reconnect attempt " + std::to_string(n) + " failed: " + kRefused +
         " (retry in " + pause + ")";
}

const std::string kClosedLine = "log zeq: tunnel session closed; reconnecting";
const std::string kReconnectedLine = "log zeq: tunnel reconnected";

// An outage of `pauses.size()` failed attempts, each pause waited out in full, starting at
// `at`; `at` ends when the last pause has run out.
std::vector<Step> failures(std::chrono::nanoseconds& at, std::vector<const char*> pauses,
                           std::vector<std::chrono::nanoseconds> lengths) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    steps.push_back(
        {S::DialFailed{Error(kRefused)},
         at,
         {attemptFailed(static_cast<int>(i) + 1, pauses[i]), std::string("sleep ") + pauses[i]}});
    at += lengths[i];
    steps.push_back({S::PauseElapsed{}, at, {"dial"}});
  }
  return steps;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    // Failed attempts are numbered and paused for ever longer; the next outage starts at 1.
    std::chrono::nanoseconds at{0};
    std::vector<Step> s = {{S::SessionClosed{}, at, {kClosedLine, "dial"}}};
    for (auto& f : failures(at, {"2s", "4s", "8s"}, {2s, 4s, 8s})) s.push_back(f);
    s.push_back({S::DialSucceeded{}, at, {kReconnectedLine, "swap"}});
    at += 1min;
    s.push_back({S::SessionClosed{}, at, {kClosedLine, "dial"}});
    for (auto& f : failures(at, {"2s"}, {2s})) s.push_back(f);
    s.push_back({S::DialSucceeded{}, at, {kReconnectedLine, "swap"}});
    // Shutting down ends the watch quietly.
    s.push_back({S::Cancelled{}, at, {"stop"}});
    all.push_back({"OutagesAreLoggedNumberedAndEachStartsAtOne", s});
  }
  {
    std::chrono::nanoseconds at{0};
    std::vector<Step> s = {{S::SessionClosed{}, at, {kClosedLine, "dial"}}};
    for (auto& f : failures(
             at, {"2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s", "4m16s", "5m0s", "5m0s", "5m0s"},
             {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s})) {
      s.push_back(f);
    }
    s.push_back({S::DialFailed{Error(kRefused)}, at, {attemptFailed(12, "5m0s"), "sleep 5m0s"}});
    s.push_back({S::Cancelled{}, at, {"stop"}});
    all.push_back({"LongOutageStaysAtFiveMinutes", s});
  }
  all.push_back({"ShutdownIsNotAnOutage",
                 {{S::Cancelled{}, 0s, {"stop"}},
                  // The command closes its session once it has cancelled.
                  {S::SessionClosed{}, 0s, {}}}});
  all.push_back({"InterruptDuringPauseEndsWithoutAnotherDial",
                 {{S::SessionClosed{}, 0s, {kClosedLine, "dial"}},
                  {S::DialFailed{Error(kRefused)}, 0s, {attemptFailed(1, "2s"), "sleep 2s"}},
                  {S::Cancelled{}, 1s, {"stop"}},
                  {S::PauseElapsed{}, 2s, {}}}});
  all.push_back({"SessionDialledDuringShutdownIsClosedNotKept",
                 {{S::SessionClosed{}, 0s, {kClosedLine, "dial"}},
                  {S::Cancelled{}, 0s, {}},
                  {S::DialSucceeded{}, 0s, {"close", "stop"}}}});
  // The attempt was made and failed: it is reported like any other, and nothing follows.
  all.push_back({"DialFailingDuringShutdownIsTheLastWord",
                 {{S::SessionClosed{}, 0s, {kClosedLine, "dial"}},
                  {S::Cancelled{}, 0s, {}},
                  {S::DialFailed{Error(kRefused)}, 0s, {attemptFailed(1, "2s"), "stop"}}}});
  {
    // A dial that hangs for longer than the quiet period: counting starts over.
    std::chrono::nanoseconds at{0};
    std::vector<Step> s = {{S::SessionClosed{}, at, {kClosedLine, "dial"}}};
    for (auto& f : failures(at, {"2s", "4s"}, {2s, 4s})) s.push_back(f);
    at += 10min + 1s;
    s.push_back({S::DialFailed{Error(kRefused)}, at, {attemptFailed(1, "2s"), "sleep 2s"}});
    all.push_back({"BackoffCountsAfreshAfterTenQuietMinutes", s});
  }
  all.push_back({"BackoffKeepsCountingWithinTenMinutes",
                 {{S::SessionClosed{}, 0s, {kClosedLine, "dial"}},
                  {S::DialFailed{Error(kRefused)}, 0s, {attemptFailed(1, "2s"), "sleep 2s"}},
                  {S::PauseElapsed{}, 2s, {"dial"}},
                  {S::DialFailed{Error(kRefused)}, 10min, {attemptFailed(2, "4s"), "sleep 4s"}}}});
  all.push_back({"EventsOutOfTurnChangeNothing",
                 {{S::PauseElapsed{}, 0s, {}},
                  {S::DialSucceeded{}, 0s, {}},
                  {S::DialFailed{Error(kRefused)}, 0s, {}},
                  {S::SessionClosed{}, 0s, {kClosedLine, "dial"}},
                  {S::SessionClosed{}, 0s, {}},
                  {S::PauseElapsed{}, 0s, {}},
                  {S::DialFailed{Error(kRefused)}, 0s, {attemptFailed(1, "2s"), "sleep 2s"}},
                  {S::SessionClosed{}, 0s, {}},
                  {S::DialSucceeded{}, 0s, {}},
                  {S::PauseElapsed{}, 2s, {"dial"}},
                  {S::DialSucceeded{}, 2s, {kReconnectedLine, "swap"}},
                  {S::Cancelled{}, 2s, {"stop"}},
                  {S::SessionClosed{}, 2s, {}},
                  {S::Cancelled{}, 2s, {}}}});

  // --- Sleep and wake: readings of the monotonic and the boot-time clock ---
  auto tick = [](std::chrono::nanoseconds monotonic, std::chrono::nanoseconds boottime) {
    return S::TickObserved{monotonic, boottime};
  };
  const std::string kSilentLine =
      "log zeq: tunnel session did not answer after a 59s pause; reconnecting";
  all.push_back({"SleepIsProbedAndASilentSessionRedialledAtOnce",
                 {{tick(100s, 500s), 0s, {}},
                  {tick(101s, 501s), 1s, {}},
                  // 59 s the monotonic clock did not count: the machine slept.
                  {tick(102s, 561s), 2s, {"probe 2s"}},
                  {S::ProbeFailed{}, 4s, {kSilentLine, "abandon", "dial"}},
                  // The session it abandoned ends now; that is not a second outage.
                  {S::SessionClosed{}, 4s, {}},
                  // The outage counts its attempts from 1 like any other.
                  {S::DialFailed{Error(kRefused)}, 5s, {attemptFailed(1, "2s"), "sleep 2s"}},
                  {S::PauseElapsed{}, 7s, {"dial"}},
                  {S::DialSucceeded{}, 8s, {kReconnectedLine, "swap"}},
                  // Readings start afresh with the new session: the one before the outage is
                  // not compared with.
                  {tick(110s, 569s), 9s, {}},
                  {tick(111s, 570s), 10s, {}}}});
  all.push_back({"LateTickIsProbedAndAnAnswerChangesNothing",
                 {{tick(0s, 0s), 0s, {}},
                  // A busy machine's timer lag is no sleep.
                  {tick(3900ms, 3900ms), 3900ms, {}},
                  // The process was stopped for 5 s: both clocks agree, the tick is late.
                  {tick(9900ms, 9900ms), 9900ms, {"probe 2s"}},
                  {tick(10900ms, 10900ms), 10900ms, {}},
                  {S::ProbeAnswered{}, 11s, {"watch"}},
                  {tick(12s, 12s), 12s, {}},
                  {tick(13s, 13s), 13s, {}},
                  {tick(14s, 60s), 14s, {"probe 2s"}}}});
  all.push_back({"SessionEndingDuringAProbeIsAnOrdinaryOutage",
                 {{tick(0s, 0s), 0s, {}},
                  {tick(1s, 10s), 1s, {"probe 2s"}},
                  {S::SessionClosed{}, 2s, {kClosedLine, "dial"}},
                  {S::ProbeFailed{}, 3s, {}}}});
  all.push_back({"ShutdownDuringAProbeEndsQuietly",
                 {{tick(0s, 0s), 0s, {}},
                  {tick(1s, 10s), 1s, {"probe 2s"}},
                  {S::Cancelled{}, 2s, {"stop"}},
                  {S::ProbeFailed{}, 3s, {}}}});
  all.push_back({"ReadingsWhileNoSessionIsWatchedChangeNothing",
                 {{S::SessionClosed{}, 0s, {kClosedLine, "dial"}},
                  {tick(0s, 0s), 0s, {}},
                  {tick(1s, 100s), 1s, {}},
                  {S::ProbeFailed{}, 1s, {}},
                  {S::DialSucceeded{}, 2s, {kReconnectedLine, "swap"}}}});
  return all;
}

TEST(Supervisor, Transitions) {
  const S::Clock::time_point start{};
  for (const auto& c : cases()) {
    S sup;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      std::vector<std::string> got;
      for (const auto& a : sup.on(step.event, start + step.at)) got.push_back(describe(a));
      EXPECT_EQ(got, step.want) << c.name << ", step " << i;
    }
  }
}

// --- reconnectLoop --------------------------------------------------------------------------

using LocalSocket = asio::local::stream_protocol::socket;

// A session whose broker end the test holds: dropping `peer` ends the session.
struct FakeTunnel {
  std::shared_ptr<LocalSocket> peer;
  SessionPtr session;
};

FakeTunnel fakeTunnel(asio::io_context& io) {
  LocalSocket ours(io);
  auto peer = std::make_shared<LocalSocket>(io);
  asio::local::connect_pair(ours, *peer);
  auto s = yamux::Session::client(yamux::makeByteStream(std::move(ours)), {});
  return {peer, s.value()};
}

// The loop over real sessions with a scripted dial; pauses end at once. Nothing waits on the
// clock: each test stops the loop from one of its hooks and runs until the loop has returned.
class Reconnect : public ::testing::Test {
 public:
  Reconnect() {
    log::setOutput([this](std::string_view line) {
      auto msg = e2e::logMessage(std::string(line));
      if (msg.ends_with('\n')) msg.pop_back();
      lines_.push_back(std::move(msg));
      if (on_log_) on_log_(lines_.back());
    });
    ctx_ = Context::make(io_.get_executor());
    first_ = fakeTunnel(io_);
    rt_ = NewRoundTripper(first_.session);
  }
  ~Reconnect() override { log::resetOutput(); }

  // Each dial takes the next scripted outcome: a session, or a refusal when none is left
  // scripted or the entry is null.
  static asio::awaitable<Result<SessionPtr>> dialNext(Reconnect* t) {
    ++t->dials_;
    if (t->on_dial_) t->on_dial_();
    SessionPtr next;
    if (!t->script_.empty()) {
      next = t->script_.front();
      t->script_.pop_front();
    }
    if (!next) co_return Error(kRefused);
    co_return next;
  }
  static asio::awaitable<void> pause(Reconnect* t, std::chrono::nanoseconds d) {
    t->pauses_.push_back(d);
    co_return;
  }

  // The command's way out: cancel, then close what the round tripper holds.
  void shutdown() {
    ctx_->cancel();
    if (auto s = rt_->Session()) s->close();
  }

  // Runs the loop to its end; the bound only keeps a broken loop from hanging the suite.
  void run() {
    run(watchSession(first_.session),
        {[this](std::chrono::nanoseconds d) { return pause(this, d); }, {}});
  }
  void run(tunnelSession watched, ReconnectHooks hooks) {
    DialFunc dial = [this](ContextPtr) { return dialNext(this); };
    asio::co_spawn(io_, reconnectLoop(ctx_, std::move(watched), rt_, dial, std::move(hooks)),
                   [this](std::exception_ptr e) {
                     loop_done_ = true;
                     io_.stop();
                     if (e) std::rethrow_exception(e);
                   });
    io_.run_for(30s);
    ASSERT_TRUE(loop_done_);
  }

  asio::io_context io_;
  ContextPtr ctx_;
  FakeTunnel first_;
  std::shared_ptr<RoundTripper> rt_;
  std::deque<SessionPtr> script_;  // null: a failed dial
  std::vector<std::string> lines_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::function<void()> on_dial_;
  std::function<void(const std::string&)> on_log_;
  int dials_ = 0;
  bool loop_done_ = false;
};

TEST_F(Reconnect, OutageEndsWithTheNewSessionInTheRoundTripper) {
  auto second = fakeTunnel(io_);
  script_ = {nullptr, second.session};
  // Nothing is dialled while the first session lives; its end starts the outage.
  asio::post(io_, [this] {
    EXPECT_EQ(dials_, 0);
    first_.peer->close();
  });
  on_log_ = [this, second](const std::string& line) {
    // Shut down once the new session has been swapped in and is watched.
    if (line != "zeq: tunnel reconnected") return;
    asio::post(io_, [this, second] {
      // Swapped in and left open for the requests to come.
      EXPECT_EQ(rt_->Session(), second.session);
      EXPECT_FALSE(second.session->isClosed());
      shutdown();
    });
  };
  run();
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "zeq: tunnel session closed; reconnecting",
                        "zeq: reconnect attempt 1 failed: " + kRefused + " (retry in 2s)",
                        "zeq: tunnel reconnected",
                    }));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_EQ(dials_, 2);
  EXPECT_EQ(rt_->Session(), second.session);
  // The shutdown closed the session in the round tripper and logged nothing more.
  EXPECT_TRUE(second.session->isClosed());
}

TEST_F(Reconnect, SessionDialledDuringShutdownIsClosedNotKept) {
  auto late = fakeTunnel(io_);
  script_ = {late.session};
  // The command shuts down while the dial is under way: it cancels and closes what it holds.
  on_dial_ = [this] { shutdown(); };
  asio::post(io_, [this] { first_.peer->close(); });
  run();
  EXPECT_TRUE(late.session->isClosed());
  EXPECT_NE(rt_->Session(), late.session);
  EXPECT_EQ(lines_, (std::vector<std::string>{"zeq: tunnel session closed; reconnecting"}));
}

// Scripted readings of the clocks, one per tick; the ticks come at once.
struct Clocks {
  std::deque<S::TickObserved> readings;
  S::TickObserved next() {
    auto r = readings.front();
    if (readings.size() > 1) readings.pop_front();
    return r;
  }
};

asio::awaitable<void> noWait(std::chrono::nanoseconds) { co_return; }
// A tick that lets a session's end be seen first: one that is always ready wins every race.
asio::awaitable<void> briefWait(std::chrono::nanoseconds) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
}
asio::awaitable<bool> silent(int* probes, std::chrono::nanoseconds within) {
  ++*probes;
  EXPECT_EQ(within, kProbeTimeout);
  co_return false;
}

TEST_F(Reconnect, SilentSessionAfterASleepIsClosedAndRedialledAtOnce) {
  auto second = fakeTunnel(io_);
  script_ = {second.session};
  Clocks clocks{{{1s, 1s}, {2s, 2s}, {3s, 3603s}, {4s, 3604s}}};
  int probes = 0;
  auto watched = watchSession(first_.session);
  watched.Probe = [&probes](std::chrono::nanoseconds d) { return silent(&probes, d); };
  on_log_ = [this](const std::string& line) {
    if (line == "zeq: tunnel reconnected") asio::post(io_, [this] { shutdown(); });
  };
  run(watched, {[this](std::chrono::nanoseconds d) { return pause(this, d); },
                {},
                noWait,
                [&clocks] { return clocks.next(); }});
  ASSERT_TRUE(loop_done_);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "zeq: tunnel session did not answer after a 1h0m0s pause; reconnecting",
                        "zeq: tunnel reconnected",
                    }));
  // The silent session was closed, not left for keep-alive to find; no pause before the dial.
  EXPECT_TRUE(first_.session->isClosed());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(rt_->Session(), second.session);
}

// Answers the probe, then loses its connection: the watch must have resumed to see that.
asio::awaitable<bool> answersThenDrops(int* probes, std::shared_ptr<LocalSocket> peer,
                                       std::chrono::nanoseconds) {
  ++*probes;
  asio::post(peer->get_executor(), [peer] { peer->close(); });
  co_return true;
}

TEST_F(Reconnect, AnsweredProbeGoesBackToWatching) {
  auto second = fakeTunnel(io_);
  script_ = {second.session};
  Clocks clocks{{{1s, 1s}, {2s, 2s}, {3s, 60s}, {4s, 61s}}};
  int probes = 0;
  auto watched = watchSession(first_.session);
  auto peer = first_.peer;
  watched.Probe = [&probes, peer](std::chrono::nanoseconds d) {
    return answersThenDrops(&probes, peer, d);
  };
  on_log_ = [this](const std::string& line) {
    if (line == "zeq: tunnel reconnected") asio::post(io_, [this] { shutdown(); });
  };
  run(watched, {[this](std::chrono::nanoseconds d) { return pause(this, d); },
                {},
                briefWait,
                [&clocks] { return clocks.next(); }});
  ASSERT_TRUE(loop_done_);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{"zeq: tunnel session closed; reconnecting",
                                              "zeq: tunnel reconnected"}));
  EXPECT_EQ(rt_->Session(), second.session);
}

TEST_F(Reconnect, ShutdownIsNotAnOutage) {
  asio::post(io_, [this] { shutdown(); });
  run();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(dials_, 0);
}

}  // namespace
}  // namespace corvane::tunnel
