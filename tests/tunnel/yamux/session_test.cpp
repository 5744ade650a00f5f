// The Asio shell of the yamux session against a scripted broker on a socket pair.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using LocalSocket = asio::local::stream_protocol::socket;
// Completion token that hands back the error code in a tuple instead of throwing, so a broken
// connection becomes a value the test can inspect.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The broker's end of the connection, frame by frame.
struct RawPeer {
  LocalSocket sock;

  // Reads one fixed-size header and decodes it; on a read error it returns a header built from
  // 0xff with the error text as the payload, which tests detect through `version == 0xff`.
  asio::awaitable<std::pair<Header, std::string>> next() {
    HeaderBytes hb;
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(hb), kNoThrow);
    if (ec) co_return std::pair<Header, std::string>{Header{0xff}, ec.message()};
    Header h = decode(hb).header;
    std::string payload;
    // Only data frames carry payload bytes, so for other types the length field is not read from
    // the socket.
    if (h.type == FrameType::data) {
      payload.resize(h.length);
      co_await asio::async_read(sock, asio::buffer(payload), kNoThrow);
    }
    co_return std::pair{h, payload};
  }
  // The next frame that is not a keep-alive ping.
  asio::awaitable<std::pair<Header, std::string>> nextNonPing() {
    for (;;) {
      auto f = co_await next();
      if (f.first.type != FrameType::ping) co_return f;
    }
  }
  // Reads data frames until `want` payload bytes have come; returns how many did.
  asio::awaitable<std::size_t> dataBytes(std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      // Stops early at the first non-data frame, such as a FIN or RST, so the result can be less
      // than `want`.
      auto [h, p] = co_await nextNonPing();
      if (h.type != FrameType::data) break;
      got += p.size();
    }
    co_return got;
  }
  asio::awaitable<void> send(Header h, std::string payload = {}) {
    auto hb = encode(h);
    // The header and payload are joined so the frame goes out in one write and cannot interleave
    // with another send.
    std::string wire(reinterpret_cast<const char*>(hb.data()), hb.size());
    wire += payload;
    co_await asio::async_write(sock, asio::buffer(wire), kNoThrow);
  }
};

class YamuxSession : public ::testing::Test {
 public:
  // `io_` is declared before `peer_`, so it is constructed first, which lets the broker socket
  // bind to it here; `value()` throws if the client session cannot be created.
  YamuxSession() : peer_{LocalSocket(io_)} {
    LocalSocket ours(io_);
    asio::local::connect_pair(ours, peer_.sock);
    session_ = Session::client(makeByteStream(std::move(ours)), Config{}).value();
  }
  // `run` leaves the context stopped, so it is restarted and given time for the session's
  // background coroutines to finish after `close`.
  ~YamuxSession() override {
    session_->close();
    io_.restart();
    io_.run_for(1s);
  }
  // Runs a test body to completion, failing (not hanging) if it takes too long.
  void run(asio::awaitable<void> body) {
    bool done = false;
    // Stopping the context here makes `run_for` return as soon as the body ends; rethrowing moves
    // a body exception out of the event loop so the test fails.
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      done = true;
      io_.stop();
      if (e) std::rethrow_exception(e);
    });
    io_.run_for(10s);
    // Clears the stopped state so later runs, including the one in the destructor, can still
    // process handlers.
    io_.restart();
    EXPECT_TRUE(done) << "test body did not finish";
  }
  // Opening a stream sends a SYN; the broker answers with a zero-delta window update carrying ACK,
  // with fields in the order version, type, flags, stream id, length.
  asio::awaitable<std::shared_ptr<Stream>> openAcked() {
    auto s = (co_await session_->openStream()).value();
    auto [h, p] = co_await peer_.nextNonPing();
    EXPECT_EQ(h.flags, flag::syn);
    co_await peer_.send({0, FrameType::windowUpdate, flag::ack, s->id(), 0});
    co_return s;
  }

  asio::io_context io_;
  RawPeer peer_;
  std::shared_ptr<Session> session_;
};

asio::awaitable<void> echoAndHalfCloseBothWays(YamuxSession* t) {
  auto s = co_await t->openAcked();
  std::string msg = "hello";
  auto w = co_await s->write(asio::buffer(msg));
  EXPECT_EQ(w.value(), 5u);
  auto [h, p] = co_await t->peer_.nextNonPing();
  EXPECT_EQ(h.type, FrameType::data);
  EXPECT_EQ(p, "hello");
  co_await t->peer_.send({0, FrameType::data, 0, s->id(), 4}, "back");
  std::string buf(16, '\0');
  auto r = co_await s->read(asio::buffer(buf));
  EXPECT_EQ(buf.substr(0, r.value()), "back");
  // Closing only the local side sends a FIN; after that, writes fail but reads still work until
  // the broker sends its own FIN.
  s->close();
  auto fin = co_await t->peer_.nextNonPing();
  EXPECT_EQ(fin.first.flags, flag::fin);
  auto again = co_await s->write(asio::buffer(msg));
  EXPECT_EQ(again.error().message(), "stream closed");
  co_await t->peer_.send({0, FrameType::windowUpdate, flag::fin, s->id(), 0});
  auto eof = co_await s->read(asio::buffer(buf));
  EXPECT_TRUE(eof.error().is(asio::error::eof));
}
TEST_F(YamuxSession, EchoAndHalfCloseBothWays) { run(echoAndHalfCloseBothWays(this)); }

asio::awaitable<void> cancelledReadLosesNothing(YamuxSession* t) {
  auto s = co_await t->openAcked();
  std::string buf(16, '\0');
  asio::steady_timer timer(t->io_, 50ms);
  // When the timer wins (index 1), the pending read is cancelled, and the data sent next must
  // still reach the following read.
  auto raced = co_await (s->read(asio::buffer(buf)) || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(raced.index(), 1u);
  co_await t->peer_.send({0, FrameType::data, 0, s->id(), 3}, "abc");
  auto r = co_await s->read(asio::buffer(buf));
  EXPECT_EQ(buf.substr(0, r.value()), "abc");
}
TEST_F(YamuxSession, CancelledReadLosesNothing) { run(cancelledReadLosesNothing(this)); }

asio::awaitable<void> writerWaitsForWindowAndCanBeCancelled(YamuxSession* t) {
  auto s = co_await t->openAcked();
  // Ten bytes more than the initial window, so the writer sends one full window and then blocks
  // for credit.
  std::string big(kInitialStreamWindow + 10, 'x');
  asio::steady_timer timer(t->io_, 100ms);
  // The broker takes the first window's worth while the writer waits for more credit.
  auto [raced, got] =
      co_await ((s->write(asio::buffer(big)) || timer.async_wait(asio::use_awaitable)) &&
                t->peer_.dataBytes(kInitialStreamWindow));
  EXPECT_EQ(raced.index(), 1u);  // stuck at zero window after one full window
  EXPECT_EQ(got, kInitialStreamWindow);
  // A 10-byte window update gives exactly enough credit for the 10-byte tail.
  co_await t->peer_.send({0, FrameType::windowUpdate, 0, s->id(), 10});
  std::string tail(10, 'y');
  EXPECT_EQ((co_await s->write(asio::buffer(tail))).value(), 10u);
  auto [h2, p2] = co_await t->peer_.nextNonPing();
  EXPECT_EQ(p2, tail);
}
TEST_F(YamuxSession, WriterWaitsForWindowAndCanBeCancelled) {
  run(writerWaitsForWindowAndCanBeCancelled(this));
}

asio::awaitable<void> closeWakesEveryoneWithSessionShutdown(YamuxSession* t) {
  auto s = co_await t->openAcked();
  std::string buf(16, '\0');
  asio::steady_timer timer(t->io_, 50ms);
  co_await timer.async_wait(asio::use_awaitable);
  // Closing the session while a stream is open must fail that stream's read with `sessionShutdown`
  // and refuse new streams.
  t->session_->close();
  auto r = co_await s->read(asio::buffer(buf));
  EXPECT_EQ(r.error().message(), "session shutdown");
  EXPECT_TRUE(r.error().is(Errc::sessionShutdown));
  co_await t->session_->closed();
  EXPECT_TRUE(t->session_->isClosed());
  auto o = co_await t->session_->openStream();
  EXPECT_EQ(o.error().message(), "session shutdown");
  // After shutdown the broker's read fails, which `next` reports through the 0xff version marker.
  auto [h, p] = co_await t->peer_.next();  // the connection is gone
  EXPECT_EQ(h.version, 0xff);
}
TEST_F(YamuxSession, CloseWakesEveryoneWithSessionShutdown) {
  run(closeWakesEveryoneWithSessionShutdown(this));
}

asio::awaitable<void> blockedReadEndsWhenTheBrokerHangsUp(YamuxSession* t) {
  auto s = co_await t->openAcked();
  // The broker hangs up, so the session's reader sees end of file, shuts down and records that as
  // the close reason.
  t->peer_.sock.close();
  std::string buf(16, '\0');
  auto r = co_await s->read(asio::buffer(buf));
  EXPECT_EQ(r.error().message(), "session shutdown");
  co_await t->session_->closed();
  EXPECT_EQ(t->session_->closeReason().message(), "connection: End of file");
}
TEST_F(YamuxSession, BlockedReadEndsWhenTheBrokerHangsUp) {
  run(blockedReadEndsWhenTheBrokerHangsUp(this));
}

asio::awaitable<void> droppedStreamIsResetAndForgotten(YamuxSession* t) {
  { auto s = co_await t->openAcked(); }
  auto [h, p] = co_await t->peer_.nextNonPing();
  EXPECT_EQ(h.flags, flag::rst);
  EXPECT_EQ(t->session_->streamCount(), 0u);
}
TEST_F(YamuxSession, DroppedStreamIsResetAndForgotten) {
  run(droppedStreamIsResetAndForgotten(this));
}

}  // namespace
}  // namespace corvane::tunnel::yamux
