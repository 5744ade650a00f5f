// The CONNECT exchange without a socket: the request bytes, the answer read from scripted
// pieces (split at every offset), and the bytes behind the answer reaching the caller first.
#include "tunnel/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <string>

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;

// Hands out its pieces one read at a time, then the end of the stream; records what is
// written and whether it was closed.
class ScriptedConn final : public ReadWriteCloser {
 public:
  explicit ScriptedConn(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    ++reads;
    if (pieces_.empty() && silent_at_end) {
      // Nothing more ever comes; only a cancellation ends the wait.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Error(asio::error::operation_aborted);
    }
    if (pieces_.empty()) co_return Error(asio::error::eof);
    std::string& p = pieces_.front();
    std::size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    ++writes;
    if (fail_writes) co_return Error(asio::error::broken_pipe);
    written.append(static_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  void close() override { closed = true; }

  std::string written;
  int reads = 0, writes = 0;
  bool closed = false;
  bool fail_writes = false;
  bool silent_at_end = false;  // after the pieces: no end of stream, no byte, ever

 private:
  std::deque<std::string> pieces_;
};

template <class T>
T runSync(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Reads everything a reader hands out until the end of the stream, in reads of `chunk`.
asio::awaitable<std::string> drain(std::shared_ptr<ReadWriteCloser> r, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = co_await r->read(asio::buffer(buf));
    if (!n) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

TEST(WriteConnect, WritesTheWholeRequestInOneWrite) {
  auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{});
  ConnectHeaders headers{{"X-Cluster", {"dev"}}};
  auto r = runSync(WriteConnect(*conn, "sb:80", headers));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(conn->writes, 1);
  EXPECT_EQ(conn->written, "CONNECT sb:80 HTTP/1.1\r\nHost: sb:80\r\nX-Cluster: dev\r\n\r\n");
}

TEST(WriteConnect, KeepsNamesAsSpeltAndEveryValueOnItsOwnLine) {
  ConnectHeaders headers{{"x-cluster", {"a", "b"}}, {"X-Trace", {}}, {"Via", {"1.1 laptop"}}};
  auto req = connectRequest("sb:3000", headers);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req,
            "CONNECT sb:3000 HTTP/1.1\r\nHost: sb:3000\r\nx-cluster: a\r\nx-cluster: b\r\n"
            "Via: 1.1 laptop\r\n\r\n");
}

TEST(WriteConnect, RefusesTextThatWouldAddLines) {
  struct Case {
    const char* name;
    std::string target;
    ConnectHeaders headers;
  };
  const Case cases[] = {
      {"line feed in target", "sb\r\nX-Evil: 1\r\n:80", {}},
      {"blank in target", "sb x:80", {}},
      {"empty target", "", {}},
      {"line feed in value", "sb:80", {{"X-Cluster", {"dev\r\nX-Cluster: prod"}}}},
      {"colon in name", "sb:80", {{"X-A: b", {"c"}}}},
      {"empty name", "sb:80", {{"", {"c"}}}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{});
    auto r = runSync(WriteConnect(*conn, c.target, c.headers));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind("write CONNECT: ", 0), 0u) << r.error().message();
    EXPECT_EQ(conn->writes, 0) << c.name << ": nothing may reach the broker";
  }
}

TEST(WriteConnect, ReportsAFailedWrite) {
  auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{});
  conn->fail_writes = true;
  auto r = runSync(WriteConnect(*conn, "sb:80", {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(asio::error::broken_pipe));
  EXPECT_EQ(r.error().message().rfind("write CONNECT: ", 0), 0u) << r.error().message();
}

struct AnswerCase {
  const char* name;
  std::string wire;
  std::string want_error;  // empty: accepted
  std::string after;       // bytes that belong to the sandbox
};

const AnswerCase kAnswers[] = {
    {"established", "HTTP/1.1 200 Connection established\r\n\r\n", "", ""},
    {"headers ignored", "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n", "", ""},
    {"lines ending in LF only", "HTTP/1.1 200 OK\nX-A: 1\n\n", "", ""},
    {"sandbox speaks first", "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\nmore", "",
     "SSH-2.0-x\r\nmore"},
    {"no reason phrase", "HTTP/1.1 200\r\n\r\n", "CONNECT rejected: HTTP/1.1 200", ""},
    {"bad gateway",
     "HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\n\r\n{\"message\":\"x\"}",
     "CONNECT rejected: HTTP/1.1 502 Bad Gateway", ""},
    {"200 elsewhere than the status", "HTTP/1.1 404 Not Found\r\nX: 200 \r\n\r\n",
     "CONNECT rejected: HTTP/1.1 404 Not Found", ""},
    {"a 200 quoted in a refusal's reason", "HTTP/1.1 403 Forbidden: quota 200 exceeded\r\n\r\n",
     "CONNECT rejected: HTTP/1.1 403 Forbidden: quota 200 exceeded", ""},
    {"a 200 as the reason of a redirect", "HTTP/1.1 302 200 OK\r\n\r\n",
     "CONNECT rejected: HTTP/1.1 302 200 OK", ""},
    {"code field empty, 200 behind it", "HTTP/1.1  200 OK\r\n\r\n",
     "CONNECT rejected: HTTP/1.1  200 OK", ""},
    {"code longer than 200", "HTTP/1.1 2000 OK\r\n\r\n", "CONNECT rejected: HTTP/1.1 2000 OK", ""},
    {"stray CR after the reason", "HTTP/1.1 200 OK\r\r\n\r\n", "", ""},
    {"protocol not looked at", "XYZ 200 OK\r\n\r\n", "", ""},
    {"nothing", "", "read status line: EOF", ""},
    {"status line cut short", "HTTP/1.1 200 OK", "read status line: EOF", ""},
    {"header block cut short", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", "read headers: EOF", ""},
    {"blank line with spaces is a header", "HTTP/1.1 200 OK\r\n \r\n", "read headers: EOF", ""},
};

TEST(ReadConnectResponse, SameOutcomeWhereverTheAnswerIsSplit) {
  for (const auto& c : kAnswers) {
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      std::deque<std::string> pieces;
      if (cut > 0) pieces.push_back(c.wire.substr(0, cut));
      if (cut < c.wire.size()) pieces.push_back(c.wire.substr(cut));
      auto conn = std::make_shared<ScriptedConn>(pieces);
      auto br = std::make_unique<BufferedReader>(conn);
      auto r = runSync(ReadConnectResponse(*br));
      if (c.want_error.empty()) {
        ASSERT_TRUE(r) << c.name << " cut " << cut << ": " << r.error().message();
        auto rest = NewDrainedReadWriteCloser(conn, std::move(br));
        EXPECT_EQ(runSync(drain(rest, 7)), c.after) << c.name << " cut " << cut;
      } else {
        ASSERT_FALSE(r) << c.name << " cut " << cut;
        EXPECT_EQ(r.error().message(), c.want_error) << c.name << " cut " << cut;
      }
    }
  }
}

TEST(ReadConnectResponse, RefusalIsTestable) {
  auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{"HTTP/1.1 403 No\r\n\r\n"});
  BufferedReader br(conn);
  auto r = runSync(ReadConnectResponse(br));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ConnectErrc::rejected));
}

TEST(ReadConnectResponse, BoundsAnEndlessLine) {
  std::deque<std::string> pieces(40, std::string(4096, 'a'));
  auto conn = std::make_shared<ScriptedConn>(pieces);
  BufferedReader br(conn);
  auto r = runSync(ReadConnectResponse(br));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("read status line: ", 0), 0u) << r.error().message();
  EXPECT_LT(conn->reads, 40) << "stopped reading at the bound";
}

TEST(ReadConnectResponse, ABrokerThatNeverAnswersTimesOut) {
  struct Case {
    std::deque<std::string> before_silence;
    std::string want;
  };
  const Case cases[] = {
      {{}, "read status line: no answer from the broker within 50ms"},
      {{"HTTP/1.1 20"}, "read status line: no answer from the broker within 50ms"},
      {{"HTTP/1.1 200 OK\r\n", "X-A: 1\r\n"},
       "read headers: no answer from the broker within 50ms"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(c.before_silence);
    conn->silent_at_end = true;
    BufferedReader br(conn);
    auto r = runSync(ReadConnectResponse(br, std::chrono::milliseconds(50)));
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().is(ConnectErrc::timedOut)) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DrainedReadWriteCloser, HandsOutTheReaderFirstWithoutTouchingTheStream) {
  auto conn = std::make_shared<ScriptedConn>(
      std::deque<std::string>{"HTTP/1.1 200 OK\r\n\r\nhello", " world"});
  auto br = std::make_unique<BufferedReader>(conn);
  ASSERT_TRUE(runSync(ReadConnectResponse(*br)));
  int reads_before = conn->reads;
  auto d = NewDrainedReadWriteCloser(conn, std::move(br));

  std::string buf(64, '\0');
  auto n = runSync(d->read(asio::buffer(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "hello") << "never more than the reader holds";
  EXPECT_EQ(conn->reads, reads_before) << "the stream is not read while the reader holds bytes";

  n = runSync(d->read(asio::buffer(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), " world");
  EXPECT_FALSE(runSync(d->read(asio::buffer(buf))));  // the end of the stream

  ASSERT_TRUE(runSync(d->write(asio::buffer(std::string_view("ping")))));
  EXPECT_EQ(conn->written, "ping");
  d->close();
  EXPECT_TRUE(conn->closed);
}

TEST(DrainedReadWriteCloser, SmallReadsTakeTheHeldBytesInOrder) {
  auto conn = std::make_shared<ScriptedConn>(
      std::deque<std::string>{"HTTP/1.1 200 OK\r\n\r\nabcdefg", "hij"});
  auto br = std::make_unique<BufferedReader>(conn);
  ASSERT_TRUE(runSync(ReadConnectResponse(*br)));
  auto d = NewDrainedReadWriteCloser(conn, std::move(br));
  EXPECT_EQ(runSync(drain(d, 3)), "abcdefghij");
}

TEST(IsSandboxName, OnlyWhatAConnectTargetCanCarry) {
  for (const char* ok : {"sb", "sandbox-12", "a.b_c", "SB9"}) {
    EXPECT_TRUE(isSandboxName(ok)) << ok;
  }
  for (const char* bad : {"", "sb 1", "sb\t1", "sb/x", "sb\r\nX-Evil: 1", "s@b", "\xc3\xa9"}) {
    EXPECT_FALSE(isSandboxName(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::tunnel
