// Serving forward's listener: the accept decisions and the once-per-cause reports driven event
// by event, and the session slot a connection waits on during an outage.
#include "tunnel/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "tunnel/connect.hpp"
#include "tunnel/error.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Next = AcceptGate::Next;

boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }

TEST(AcceptGate, PausesGrowWhileAcceptingFailsAndStartOverAfterASuccess) {
  AcceptGate gate;
  std::vector<std::chrono::nanoseconds> pauses;
  for (int i = 0; i < 10; ++i) {
    auto d = gate.failed(sys(EMFILE));
    ASSERT_EQ(d.next, Next::pause);
    pauses.push_back(d.pause);
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms,
                                                           320ms, 640ms, 1s, 1s}));
  EXPECT_EQ(gate.accepted().next, Next::accept);
  EXPECT_EQ(gate.failed(sys(ENFILE)).pause, 5ms);
}

TEST(AcceptGate, OnlyAnUnusableListenerEndsTheCommand) {
  struct Case {
    boost::system::error_code ec;
    bool transient;
  };
  const Case cases[] = {
      {sys(EMFILE), true},
      {sys(ENFILE), true},
      {sys(ENOBUFS), true},
      {sys(ENOMEM), true},
      {asio::error::connection_aborted, true},
      {sys(EPROTO), true},
      {sys(EPERM), true},
      {sys(ENETDOWN), true},
      {sys(EBADF), false},
      {sys(EINVAL), false},
      {sys(ENOTSOCK), false},
      {asio::error::operation_aborted, false},  // the listener was closed
      {asio::error::eof, false},                // not a system error at all
  };
  for (const auto& c : cases) {
    AcceptGate gate;
    EXPECT_EQ(AcceptGate::transient(c.ec), c.transient) << c.ec.message();
    EXPECT_EQ(gate.failed(c.ec).next, c.transient ? Next::pause : Next::fail) << c.ec.message();
  }
}

TEST(AcceptGate, AtTheLimitAcceptingWaitsForAConnectionToEnd) {
  AcceptGate gate(3);
  EXPECT_EQ(gate.accepted().next, Next::accept);
  EXPECT_EQ(gate.accepted().next, Next::accept);
  auto full = gate.accepted();
  EXPECT_EQ(full.next, Next::waitSlot);
  EXPECT_EQ(full.line, "3 connections open; further connections wait until one ends");
  EXPECT_EQ(gate.open(), 3u);
  EXPECT_TRUE(gate.ended()) << "accepting waited for it";
  // Full again: waits again, without saying it twice.
  full = gate.accepted();
  EXPECT_EQ(full.next, Next::waitSlot);
  EXPECT_FALSE(full.line);
  EXPECT_TRUE(gate.ended());
  EXPECT_FALSE(gate.ended()) << "nobody waits";
  EXPECT_EQ(gate.open(), 1u);
  EXPECT_EQ(gate.accepted().next, Next::accept);
}

TEST(FailureReports, EachCauseOnceUntilAConnectionGoesThrough) {
  FailureReports r;
  const Error rejected(make_error_code(ConnectErrc::rejected), "CONNECT rejected: 502");
  const Error rejected_other(make_error_code(ConnectErrc::rejected), "CONNECT rejected: 403");
  const Error no_session(make_error_code(Errc::noSession), "no tunnel");
  const Error eof(asio::error::eof, "read status line: EOF");
  EXPECT_TRUE(r.first(rejected));
  EXPECT_FALSE(r.first(rejected));
  EXPECT_FALSE(r.first(rejected_other)) << "the cause counts, not the text";
  EXPECT_TRUE(r.first(no_session));
  EXPECT_TRUE(r.first(eof));
  EXPECT_TRUE(r.first(Error("no cause")));
  EXPECT_FALSE(r.first(Error("another without one")));
  r.succeeded();
  EXPECT_TRUE(r.first(rejected));
}

// --- SessionSlot ------------------------------------------------------------------------------

using LocalSocket = asio::local::stream_protocol::socket;

std::shared_ptr<yamux::Session> session(asio::io_context& io, std::shared_ptr<LocalSocket>& peer) {
  LocalSocket ours(io);
  peer = std::make_shared<LocalSocket>(io);
  asio::local::connect_pair(ours, *peer);
  return yamux::Session::client(yamux::makeByteStream(std::move(ours)), {}).value();
}

asio::awaitable<void> waitInto(asio::io_context* io, std::shared_ptr<SessionSlot> slot,
                               ContextPtr ctx, std::chrono::nanoseconds bound,
                               std::shared_ptr<yamux::Session>* out, bool* done) {
  *out = co_await slot->wait(ctx, bound);
  *done = true;
  // The sessions' own tasks would keep the loop running.
  io->stop();
}

TEST(SessionSlot, AConnectionWaitsForTheNextSessionWithinItsBound) {
  asio::io_context io;
  auto ctx = Context::make(io.get_executor());
  std::shared_ptr<LocalSocket> peer1, peer2;
  auto first = session(io, peer1);
  auto slot = std::make_shared<SessionSlot>(io.get_executor(), first);
  std::shared_ptr<yamux::Session> got;
  bool done = false;

  // A live session is handed out at once.
  asio::co_spawn(io, waitInto(&io, slot, ctx, 20s, &got, &done), asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, first);

  // The session ended: the wait lasts until the reconnect loop hands over the next one.
  first->close();
  io.restart();
  done = false;
  auto second = session(io, peer2);
  asio::co_spawn(io, waitInto(&io, slot, ctx, 20s, &got, &done), asio::detached);
  asio::post(io, [&] {
    EXPECT_FALSE(done);
    slot->swapper()(second);
  });
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, second);

  // None comes within the bound, or the command shuts down: nothing.
  second->close();
  io.restart();
  done = false;
  asio::co_spawn(io, waitInto(&io, slot, ctx, 1ms, &got, &done), asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, nullptr);
  io.restart();
  done = false;
  asio::co_spawn(io, waitInto(&io, slot, ctx, 20s, &got, &done), asio::detached);
  asio::post(io, [&] { ctx->cancel(); });
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, nullptr);
}

}  // namespace
}  // namespace corvane::tunnel
