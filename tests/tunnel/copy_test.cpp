// CopyStreams over socket pairs: bytes both ways intact, no half-close, cancellation, the
// errors that count, and the read deadline of a network end.
#include "tunnel/copy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "tunnel/yamux/error.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Local = asio::local::stream_protocol::socket;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// An end whose reads wait until cancelled and whose close does not wake them, like a
// half-closed tunnel stream whose sandbox side stays silent.
class SilentEnd final : public ReadWriteCloser {
 public:
  explicit SilentEnd(asio::any_io_executor ex) : wait_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer) override {
    co_await wait_.async_wait(kNoThrow);
    co_return Error(asio::error::operation_aborted);
  }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    if (closed) co_return Error(make_error_code(yamux::Errc::streamClosed));
    co_return buf.size();
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  asio::steady_timer wait_;
};

// An end whose first read fails with an error of its own.
class FailingEnd final : public ReadWriteCloser {
 public:
  explicit FailingEnd(std::string text) : text_(std::move(text)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer) override {
    co_return Error(text_);
  }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    co_return buf.size();
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string text_;
};

class CopyTest : public ::testing::Test {
 public:
  // a: our end of the first pair, whose other end (`client`) plays the local program;
  // b: our end of the second pair, whose other end (`server`) plays the sandbox.
  CopyTest() : client_(io_), server_(io_) {
    Local a(io_), b(io_);
    asio::local::connect_pair(a, client_);
    asio::local::connect_pair(b, server_);
    a_ = makeNetConn(std::move(a));
    b_ = makeNetConn(std::move(b));
    ctx_ = Context::make(io_.get_executor());
  }

  // Starts CopyStreams; its result lands in `result_`.
  void start(CopyOptions opts = {}) { start(a_, b_, opts); }
  void start(ReadWriteCloserPtr a, ReadWriteCloserPtr b, CopyOptions opts = {}) {
    asio::co_spawn(io_, CopyStreams(ctx_, std::move(a), std::move(b), opts),
                   [this](std::exception_ptr e, Result<void> r) {
                     if (e) std::rethrow_exception(e);
                     result_ = std::move(r);
                   });
  }

  // Runs until `body` finishes and CopyStreams has returned, failing rather than hanging.
  void run(asio::awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((!done || !result_) && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(50ms);
      io_.restart();
    }
    ASSERT_TRUE(done) << "test body did not finish";
    ASSERT_TRUE(result_) << "CopyStreams did not return";
  }

  static asio::awaitable<std::string> readAll(Local& s) {
    std::string out;
    char buf[65536];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      out.append(buf, n);
      if (ec) break;
    }
    co_return out;
  }

  asio::io_context io_;
  Local client_, server_;
  std::shared_ptr<NetConn> a_, b_;
  ContextPtr ctx_;
  std::optional<Result<void>> result_;
};

asio::awaitable<void> sendAndShut(Local& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), kNoThrow);
  s.shutdown(Local::shutdown_send);
}

// 3 MiB each way at once through 32 KiB buffers; then the sandbox side ends.
asio::awaitable<void> bothWays(Local& client, Local& server, const std::string& up,
                               const std::string& down, std::string& got_up,
                               std::string& got_down) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, asio::async_write(client, asio::buffer(up), asio::use_awaitable),
                 asio::detached);
  asio::co_spawn(ex, asio::async_write(server, asio::buffer(down), asio::use_awaitable),
                 asio::detached);
  got_up.resize(up.size());
  co_await asio::async_read(server, asio::buffer(got_up), kNoThrow);
  got_down.resize(down.size());
  co_await asio::async_read(client, asio::buffer(got_down), kNoThrow);
  // Everything has crossed; now the sandbox side ends, which ends the local side too.
  server.shutdown(Local::shutdown_send);
  char c;
  auto [ec, n] = co_await client.async_read_some(asio::buffer(&c, 1), kNoThrow);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(CopyTest, CopiesBothWaysIntactUntilOneSideEnds) {
  const std::string up = pattern(3 << 20, 1), down = pattern(3 << 20, 2);
  std::string got_up, got_down;
  start();
  run(bothWays(client_, server_, up, down, got_up, got_down));
  EXPECT_TRUE(got_up == up) << "upload corrupted";
  EXPECT_TRUE(got_down == down) << "download corrupted";
  EXPECT_TRUE(*result_) << result_->error().message();
}

asio::awaitable<void> halfClose(Local& client, Local& server, std::string& reply_seen) {
  co_await sendAndShut(client, "request");
  std::string got(7, '\0');
  co_await asio::async_read(server, asio::buffer(got), kNoThrow);
  EXPECT_EQ(got, "request");
  // The sandbox side learns the connection is over although it never stopped sending...
  EXPECT_EQ(co_await CopyTest::readAll(server), "");
  // ...and its late reply no longer reaches the client.
  co_await asio::async_write(server, asio::buffer(std::string_view("late reply")), kNoThrow);
  reply_seen = co_await CopyTest::readAll(client);
}

TEST_F(CopyTest, LocalHalfCloseEndsTheWholeConnection) {
  start();
  std::string reply_seen = "unset";
  run(halfClose(client_, server_, reply_seen));
  EXPECT_EQ(reply_seen, "");
  EXPECT_TRUE(*result_);
}

asio::awaitable<void> cancelMidway(Local& client, Local& server, ContextPtr ctx) {
  co_await asio::async_write(client, asio::buffer(std::string_view("x")), kNoThrow);
  char c;
  co_await asio::async_read(server, asio::buffer(&c, 1), kNoThrow);
  ctx->cancel();
  EXPECT_EQ(co_await CopyTest::readAll(client), "");
  EXPECT_EQ(co_await CopyTest::readAll(server), "");
}

TEST_F(CopyTest, CancellingTheContextEndsBothSides) {
  start();
  run(cancelMidway(client_, server_, ctx_));
  EXPECT_TRUE(*result_) << "an interrupted copy is an ordinary end";
}

TEST_F(CopyTest, StopsADirectionThatCloseDoesNotWake) {
  auto silent = std::make_shared<SilentEnd>(io_.get_executor());
  start(a_, silent);
  run(sendAndShut(client_, "bye"));
  EXPECT_TRUE(*result_) << result_->error().message();
  EXPECT_TRUE(silent->closed);
}

asio::awaitable<void> expectClosed(Local& client) {
  EXPECT_EQ(co_await CopyTest::readAll(client), "") << "the local side is closed too";
}

TEST_F(CopyTest, ReturnsTheErrorThatIsNotAnOrdinaryEnd) {
  auto failing = std::make_shared<FailingEnd>("stream reset");
  start(a_, failing);
  run(expectClosed(client_));
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error().message(), "stream reset");
  EXPECT_TRUE(failing->closed);
}

asio::awaitable<void> deadlines(std::shared_ptr<NetConn> a, Local& client) {
  char c;
  a->setReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto r = co_await a->read(asio::buffer(&c, 1));
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().message(), "i/o timeout");
  }

  a->setReadDeadline(std::chrono::steady_clock::now() + 30ms);
  r = co_await a->read(asio::buffer(&c, 1));
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().message(), "i/o timeout");
  }

  a->setReadDeadline(std::chrono::steady_clock::now() + 60s);
  co_await asio::async_write(client, asio::buffer(std::string_view("k")), kNoThrow);
  r = co_await a->read(asio::buffer(&c, 1));
  EXPECT_TRUE(r);
  EXPECT_EQ(c, 'k');

  a->close();
  r = co_await a->read(asio::buffer(&c, 1));
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  }
}

TEST_F(CopyTest, ReadDeadlineCutsAWaitingReadAndCanBeMovedAgain) {
  result_ = Result<void>{};  // no CopyStreams here
  run(deadlines(a_, client_));
}

TEST(BenignFilter, OrdinaryEndsAreNoError) {
  struct Case {
    const char* name;
    Result<void> in;
    bool closed_conn;
    bool kept;
  };
  const Case cases[] = {
      {"success", Result<void>{}, false, false},
      {"end of stream", Error(asio::error::eof), false, false},
      {"wrapped end of stream", Error(asio::error::eof).wrap("read"), false, false},
      {"closed connection", closedConnError(), true, false},
      {"stream closed", Error(make_error_code(yamux::Errc::streamClosed)), true, false},
      {"session shutdown", Error(make_error_code(yamux::Errc::sessionShutdown)), true, false},
      // The cause decides, never the text.
      {"text alone", Error(std::string("session shutdown")), false, true},
      {"wrapped stream closed", Error(make_error_code(yamux::Errc::streamClosed)).wrap("read"),
       true, false},
      {"longer text", Error(std::string("read: use of closed network connection")), false, true},
      {"stream reset", Error(make_error_code(yamux::Errc::streamReset)), false, true},
      {"connection reset", Error(asio::error::connection_reset), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isClosedConnErr(c.in), c.closed_conn) << c.name;
    auto out = benignFilter(c.in);
    EXPECT_EQ(!out, c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(out.error().message(), c.in.error().message()) << c.name;
    }
  }
}

TEST(CopyOptions, DefaultsFillZeroAndNegative) {
  auto d = CopyOptions{}.withDefaults();
  EXPECT_EQ(d.BufSize, 32768);
  EXPECT_EQ(d.DeadlineRefresh, 10s);
  EXPECT_EQ(d.IdleTimeout, 60s);
  auto n = CopyOptions{-1, -1ms, -1ms}.withDefaults();
  EXPECT_EQ(n.BufSize, 32768);
  EXPECT_EQ(n.DeadlineRefresh, 10s);
  EXPECT_EQ(n.IdleTimeout, 60s);
  auto k = CopyOptions{4096, 5ms, 7ms}.withDefaults();
  EXPECT_EQ(k.BufSize, 4096);
  EXPECT_EQ(k.DeadlineRefresh, 5ms);
  EXPECT_EQ(k.IdleTimeout, 7ms);
}

}  // namespace
}  // namespace corvane::tunnel
