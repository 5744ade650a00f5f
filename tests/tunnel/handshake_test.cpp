// Dial and its upgrade exchange: the request byte for byte, the answers the broker may give,
// and a whole dial against a scripted broker on loopback.
#include "tunnel/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <string>

#include "http/error.hpp"
#include "tunnel/yamux/frame.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs a coroutine to completion on a fresh io_context.
template <class T>
T runAwait(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(10s);
  io.restart();
  EXPECT_TRUE(out.has_value()) << "did not finish";
  return out ? std::move(*out) : T{};
}

// A connection whose reads hand out scripted chunks, then eof.
class ScriptedStream final : public yamux::ByteStream {
 public:
  ScriptedStream(asio::io_context& io, std::deque<std::string> chunks)
      : io_(io), chunks_(std::move(chunks)) {}
  asio::any_io_executor executor() override { return io_.get_executor(); }
  asio::awaitable<yamux::IoOutcome> readSome(asio::mutable_buffer buf) override {
    if (chunks_.empty()) co_return yamux::IoOutcome{asio::error::eof, 0};
    std::string& c = chunks_.front();
    std::size_t n = std::min(c.size(), buf.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    ++reads;
    co_return yamux::IoOutcome{{}, n};
  }
  asio::awaitable<yamux::IoOutcome> write(std::span<const asio::const_buffer> bufs) override {
    for (auto b : bufs) written.append(static_cast<const char*>(b.data()), b.size());
    co_return yamux::IoOutcome{{}, asio::buffer_size(bufs)};
  }
  void close() override {}

  std::string written;
  int reads = 0;

 private:
  asio::io_context& io_;
  std::deque<std::string> chunks_;
};

TEST(Handshake, RequestBytes) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"as the program sends it",
       "broker.example.com",
       {{"X-Device-ID", "dev-1"}},
       "PUT /tunnel HTTP/1.1\r\nHost: broker.example.com\r\nUser-Agent: qo-sandbox-tunnel/1\r\n"
       "Content-Length: 0\r\nConnection: close\r\nX-Device-Id: dev-1\r\n"
       "X-Tunnel-Role: device\r\n\r\n"},
      {"port kept, names canonical, values appended after ours, line breaks blanked",
       "127.0.0.1:8443",
       {{"x-tunnel-role", "other"}, {"a-header", "  two\r\nlines "}},
       "PUT /tunnel HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nUser-Agent: qo-sandbox-tunnel/1\r\n"
       "Content-Length: 0\r\nA-Header: two  lines\r\nConnection: close\r\n"
       "X-Tunnel-Role: device\r\nX-Tunnel-Role: other\r\n\r\n"},
      {"non-ASCII host in its ASCII form",
       "bücher.example:8080",
       {},
       "PUT /tunnel HTTP/1.1\r\nHost: xn--bcher-kva.example:8080\r\n"
       "User-Agent: qo-sandbox-tunnel/1\r\nContent-Length: 0\r\nConnection: close\r\n"
       "X-Tunnel-Role: device\r\n\r\n"},
  };
  for (const Case& c : cases) {
    http::Headers h;
    for (auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(handshakeRequest(c.host, "/tunnel", "device", h), c.want) << c.name;
  }
}

asio::awaitable<std::pair<Result<void>, std::string>> readAnswer(ScriptedStream* s) {
  BufferedReader reader(*s);
  auto r = co_await readHandshakeResponse(reader);
  auto left = reader.buffered();
  co_return std::pair{r, std::string(reinterpret_cast<const char*>(left.data()), left.size())};
}

TEST(Handshake, UpgradeAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want_error;  // empty: accepted
    std::string want_left = "";
  } cases[] = {
      {"200 with headers", "HTTP/1.1 200 OK\r\nServer: b\r\nX: y\r\n\r\n", ""},
      {"lines ending in LF only", "HTTP/1.1 200 OK\nServer: b\n\n", ""},
      {"multiplexer bytes right behind", "HTTP/1.1 200 OK\r\n\r\nYAMUX", "", "YAMUX"},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", "tunnel: handshake failed: HTTP/1.1 200"},
      {"a 200 quoted in a refusal's reason",
       "HTTP/1.1 403 Forbidden: quota 200 exceeded\r\n\r\n<html>quota</html>",
       "tunnel: handshake failed: HTTP/1.1 403 Forbidden: quota 200 exceeded",
       "<html>quota</html>"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "tunnel: handshake failed: HTTP/1.1 101 Switching Protocols"},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno\n",
       "tunnel: handshake failed: HTTP/1.1 403 Forbidden", "no\n"},
      {"nothing at all", "", "tunnel: handshake failed: reading status line: EOF"},
      {"status line cut", "HTTP/1.1 200 OK", "tunnel: handshake failed: reading status line: EOF"},
      {"headers cut", "HTTP/1.1 200 OK\r\nServer: b\r\n",
       "tunnel: handshake failed: reading headers: EOF"},
      {"blank line with a space is not the end", "HTTP/1.1 200 OK\r\n \r\n",
       "tunnel: handshake failed: reading headers: EOF"},
  };
  for (const Case& c : cases) {
    // Whole, and one byte per read: the outcome may not depend on how the bytes arrive.
    for (bool bytewise : {false, true}) {
      std::deque<std::string> chunks;
      if (bytewise) {
        for (char ch : c.answer) chunks.emplace_back(1, ch);
      } else if (!c.answer.empty()) {
        chunks.push_back(c.answer);
      }
      asio::io_context io;
      ScriptedStream s(io, chunks);
      auto [r, left] = runAwait(io, readAnswer(&s));
      if (c.want_error.empty()) {
        EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.want_error) << c.name;
        EXPECT_TRUE(r.error().is(ErrHandshakeFailed)) << c.name;
      }
      if (!bytewise) {
        EXPECT_EQ(left, c.want_left) << c.name;
      }
    }
  }
}

asio::awaitable<std::string> readThroughDrain(ScriptedStream* raw) {
  // Leftover "AB" must come back before the connection's own "CD", and in one read at most
  // what the reader holds.
  auto reader = std::make_unique<BufferedReader>(*raw);
  co_await reader->fill();
  reader->consume(std::string_view("line\n").size());
  auto conn = drainedConn(std::unique_ptr<yamux::ByteStream>(raw), std::move(reader));
  std::string out;
  for (;;) {
    char buf[16];
    auto [ec, n] = co_await conn->readSome(asio::buffer(buf));
    if (ec) break;
    out.append(buf, n);
    out += '|';
  }
  co_return out;
}

TEST(Handshake, DrainedConnReturnsHeldBytesFirst) {
  asio::io_context io;
  auto* raw = new ScriptedStream(io, {"line\nAB", "CD"});
  EXPECT_EQ(runAwait(io, readThroughDrain(raw)), "AB|CD|");
}

TEST(Handshake, DefaultYamuxConfig) {
  auto a = defaultYamuxConfig();
  EXPECT_EQ(a.accept_backlog, 256u);
  EXPECT_TRUE(a.enable_keep_alive);
  EXPECT_EQ(a.keep_alive_interval, 15s);
  EXPECT_EQ(a.connection_write_timeout, 60s);
  // No larger: the broker's streams start at the protocol's initial window and a larger one
  // would only be granted by an update the broker never needs to send.
  EXPECT_EQ(a.max_stream_window_size, yamux::kInitialStreamWindow);
  EXPECT_EQ(a.stream_open_timeout, 75s);
  EXPECT_EQ(a.stream_close_timeout, 5min);
  ASSERT_TRUE(a.log_output);
  // Each dial gets a record of its own.
  auto b = defaultYamuxConfig();
  b.accept_backlog = 1;
  EXPECT_EQ(defaultYamuxConfig().accept_backlog, 256u);
}

asio::awaitable<Result<SessionPtr>> dialOnce(DialConfig cfg) {
  auto ctx = Context::make(co_await asio::this_coro::executor);
  co_return co_await Dial(ctx, std::move(cfg));
}

TEST(Dial, RefusesBadConfigurationBeforeConnecting) {
  struct Case {
    std::string url;
    std::string role;
    std::string want;
  } cases[] = {
      {"", "", "tunnel.Dial: role is required"},
      {"https://b.example", "", "tunnel.Dial: role is required"},
      {"", "device", "tunnel.Dial: broker URL is required"},
      {"ws://b.example", "device", "tunnel.Dial: unsupported scheme \"ws\""},
      {"http://127.0.0.1:1", "device", "tunnel.Dial: dial 127.0.0.1:1: Connection refused"},
      {"HTTPS://127.0.0.1:1", "device", "tunnel.Dial: dial 127.0.0.1:1: Connection refused"},
      {"http://127.0.0.1/some/path?q=1", "device",
       "tunnel.Dial: dial 127.0.0.1:80: Connection refused"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    DialConfig cfg;
    cfg.BrokerURL = c.url;
    cfg.Role = c.role;
    auto r = runAwait(io, dialOnce(cfg));
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), c.want) << c.url;
  }
  asio::io_context io;
  DialConfig cfg;
  cfg.BrokerURL = "http://[::1";
  cfg.Role = "device";
  auto r = runAwait(io, dialOnce(cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("tunnel.Dial: bad broker URL \"http://[::1\": ", 0), 0u)
      << r.error().message();
}

// A broker on loopback that reads the upgrade request and answers with `answer`.
struct ScriptedBroker {
  tcp::acceptor acceptor;
  std::string request;
  std::string answer;
  std::shared_ptr<tcp::socket> conn;

  explicit ScriptedBroker(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

asio::awaitable<void> serveOnce(ScriptedBroker* b) {
  auto [ec, sock] = co_await b->acceptor.async_accept(kNoThrow);
  if (ec) co_return;
  b->conn = std::make_shared<tcp::socket>(std::move(sock));
  asio::streambuf buf;
  auto [rec, n] = co_await asio::async_read_until(*b->conn, buf, "\r\n\r\n", kNoThrow);
  if (rec) co_return;
  b->request.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  if (!b->answer.empty()) co_await asio::async_write(*b->conn, asio::buffer(b->answer), kNoThrow);
}

asio::awaitable<std::string> dialAndCheckPing(ScriptedBroker* b, DialConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serveOnce(b), asio::detached);
  auto s = co_await dialOnce(cfg);
  if (!s) co_return s.error().message();
  // The ping came in the same write as the 200; the session must have seen it and answered.
  yamux::HeaderBytes hb;
  auto [ec, n] = co_await asio::async_read(*b->conn, asio::buffer(hb), kNoThrow);
  (*s)->close();
  if (ec) co_return "no answer: " + ec.message();
  auto h = yamux::decode(hb).header;
  co_return fmt::format("type={} flags={} id={}", int(h.type), h.flags, h.length);
}

TEST(Dial, UpgradesAndHandsEarlyBytesToTheSession) {
  asio::io_context io;
  ScriptedBroker b(io);
  auto ping = yamux::encode(yamux::Header{0, yamux::FrameType::ping, yamux::flag::syn, 0, 77});
  b.answer =
      "HTTP/1.1 200 OK\r\n\r\n" + std::string(reinterpret_cast<const char*>(ping.data()), 12);
  DialConfig cfg;
  cfg.BrokerURL = b.url() + "/ignored?x=1";
  cfg.Role = "device";
  cfg.Headers.add("X-Device-ID", "dev-9");
  auto got = runAwait(io, dialAndCheckPing(&b, cfg));
  EXPECT_EQ(got, "type=2 flags=2 id=77");
  EXPECT_EQ(b.request,
            "PUT /tunnel HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(b.acceptor.local_endpoint().port()) +
                "\r\nUser-Agent: qo-sandbox-tunnel/1\r\nContent-Length: 0\r\n"
                "Connection: close\r\nX-Device-Id: dev-9\r\nX-Tunnel-Role: device\r\n\r\n");
}

TEST(Dial, BrokerThatNeverAnswersTimesOut) {
  asio::io_context io;
  ScriptedBroker b(io);  // reads the request, answers nothing
  DialConfig cfg;
  cfg.BrokerURL = b.url();
  cfg.Role = "device";
  cfg.HandshakeTimeout = 200ms;
  auto got = runAwait(io, dialAndCheckPing(&b, cfg));
  EXPECT_EQ(got, "tunnel: handshake failed: reading status line: i/o timeout");
}

TEST(Dial, RefusedUpgradeClosesTheConnection) {
  asio::io_context io;
  ScriptedBroker b(io);
  b.answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  DialConfig cfg;
  cfg.BrokerURL = b.url();
  cfg.Role = "device";
  auto got = runAwait(io, dialAndCheckPing(&b, cfg));
  EXPECT_EQ(got, "tunnel: handshake failed: HTTP/1.1 403 Forbidden");
}

TEST(Dial, PlainHttpOnlyToThisMachine) {
  asio::io_context io;
  DialConfig cfg;
  cfg.BrokerURL = "http://ops:hunter2@broker.example.invalid:8080/tunnel";
  cfg.Role = "device";
  auto r = runAwait(io, dialOnce(cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(http::Errc::insecure_url));
  EXPECT_EQ(r.error().message(),
            "tunnel.Dial: broker URL \"http://***@broker.example.invalid:8080/tunnel\": refusing "
            "plain http to a host that is not loopback (nothing would be encrypted or verified); "
            "use an https:// URL");
  // A URL that does not parse is named without its user information too.
  cfg.BrokerURL = "http://ops:hunter2@[::1";
  r = runAwait(io, dialOnce(cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace corvane::tunnel
