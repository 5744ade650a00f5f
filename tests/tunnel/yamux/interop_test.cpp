// The session against the reference Go yamux library (tests/tunnel/peer), over loopback TCP
// and TLS, through Dial and the upgrade exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string>

#include "tunnel/handshake.hpp"
#include "tunnel/peer_process.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PeerProcess;

// One directory per test process: ctest runs the cases as parallel processes, and each one
// writes a fresh certificate.
const std::filesystem::path kCertDir =
    std::filesystem::path(CORVANE_BINARY_DIR) / ("yamux-interop-" + std::to_string(::getpid()));

// Both sides agree on the byte at every offset, so bulk transfers are checked end to end.
const std::array<unsigned char, 65536>& pattern() {
  static const auto p = [] {
    std::array<unsigned char, 65536> a{};
    for (std::uint32_t i = 0; i < a.size(); ++i)
      a[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    return a;
  }();
  return p;
}

// Drives the io_context until `done` or the deadline (the session's own tasks never run out
// of work, so run() alone would not return).
template <class Pred>
bool runUntil(asio::io_context& io, Pred done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  return done();
}

asio::awaitable<void> dialInto(DialConfig cfg, Result<SessionPtr>* out) {
  *out = co_await Dial(Context::make(co_await asio::this_coro::executor), std::move(cfg));
}

asio::awaitable<Result<std::string>> readToEnd(std::shared_ptr<yamux::Stream> s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = co_await s->read(asio::buffer(buf));
    if (!r) {
      if (r.error().is(asio::error::eof)) {
        co_return Result<std::string>(boost::system::in_place_value, std::move(out));
      }
      co_return r.error();
    }
    out.append(buf, *r);
  }
}

asio::awaitable<void> echoOnce(SessionPtr session, int id, int* ok, int* finished) {
  auto s = co_await session->openStream();
  if (s) {
    std::string msg =
        "e" + std::string(1000 + id % 97, static_cast<char>('a' + id % 26)) + std::to_string(id);
    auto w = co_await (*s)->write(asio::buffer(msg));
    (*s)->close();
    auto back = co_await readToEnd(*s);
    if (w && back && *back == msg.substr(1)) ++*ok;
  }
  ++*finished;
}

asio::awaitable<void> upload(SessionPtr session, std::uint64_t n, std::string* answer) {
  auto s = co_await session->openStream();
  if (!s) {
    *answer = s.error().message();
    co_return;
  }
  // 16 pattern blocks per write: the block repeats, so the chunk stays aligned.
  static const std::string chunk = [] {
    std::string c;
    for (int i = 0; i < 16; ++i) c.append(reinterpret_cast<const char*>(pattern().data()), 65536);
    return c;
  }();
  (void)co_await (*s)->write(asio::buffer("s", 1));
  std::uint64_t sent = 0;
  while (sent < n) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n - sent));
    auto w = co_await (*s)->write(asio::buffer(chunk.data(), k));
    if (!w) {
      *answer = w.error().message();
      co_return;
    }
    sent += k;
  }
  (*s)->close();
  auto r = co_await readToEnd(*s);
  *answer = r ? *r : r.error().message();
}

asio::awaitable<void> download(SessionPtr session, std::uint64_t n, std::string* answer) {
  auto s = co_await session->openStream();
  if (!s) {
    *answer = s.error().message();
    co_return;
  }
  unsigned char req[9] = {'o'};
  for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  (void)co_await (*s)->write(asio::buffer(req));
  std::vector<unsigned char> buf(256 * 1024);
  std::uint64_t off = 0;
  for (;;) {
    auto r = co_await (*s)->read(asio::buffer(buf));
    if (!r) {
      *answer =
          r.error().is(asio::error::eof) ? "ok " + std::to_string(off) + "\n" : r.error().message();
      co_return;
    }
    for (std::size_t i = 0; i < *r;) {
      std::size_t p = (off + i) % 65536;
      std::size_t k = std::min<std::size_t>(65536 - p, *r - i);
      if (std::memcmp(buf.data() + i, pattern().data() + p, k) != 0) {
        *answer = "bad at " + std::to_string(off + i);
        co_return;
      }
      i += k;
    }
    off += *r;
  }
}

class YamuxInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::makeLocalhostCert(kCertDir); }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(kCertDir, ec);
  }

  // A peer answering the upgrade first, and a session dialled into it.
  // With `delay`, the session goes through bench/wan's relay, which holds every byte that long
  // each way (a round trip of twice the delay).
  SessionPtr start(bool tls, std::vector<std::string> peer_args = {},
                   std::optional<yamux::Config> cfg = std::nullopt, std::string host = "localhost",
                   std::string delay = "") {
    std::vector<std::string> args = {YAMUX_PEER, "serve", "-upgrade"};
    if (tls)
      args.push_back("-tls=" + (kCertDir / "cert.pem").string() + "," +
                     (kCertDir / "key.pem").string());
    args.insert(args.end(), peer_args.begin(), peer_args.end());
    peer_ = std::make_unique<PeerProcess>(args);
    std::string port = peer_->port();
    if (!delay.empty()) {
      relay_ = std::make_unique<PeerProcess>(
          std::vector<std::string>{YAMUX_RELAY, "-target", "127.0.0.1:" + port, "-delay", delay});
      port = relay_->port();
    }
    DialConfig dc;
    dc.BrokerURL = std::string(tls ? "https://" : "http://") + host + ":" + port;
    dc.Role = "device";
    dc.YamuxConfig = cfg;
    if (tls) {
      dc.TLSConfig = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      dc.TLSConfig->load_verify_file((kCertDir / "cert.pem").string());
    }
    Result<SessionPtr> r = Error("not run");
    asio::co_spawn(io_, dialInto(dc, &r), asio::detached);
    runUntil(io_, [&] { return r.has_value() || r.error().message() != "not run"; });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : nullptr;
  }
  void TearDown() override {
    if (session_) session_->close();
    io_.run_for(100ms);
    if (relay_) kill(relay_->pid(), SIGTERM);  // it does not watch its standard input
  }

  asio::io_context io_;
  std::unique_ptr<PeerProcess> peer_, relay_;
  SessionPtr session_;
};

TEST_F(YamuxInterop, ThousandConcurrentStreamsOverTLS) {
  session_ = start(true);
  ASSERT_TRUE(session_);
  int ok = 0, finished = 0;
  for (int i = 0; i < 1000; ++i)
    asio::co_spawn(io_, echoOnce(session_, i, &ok, &finished), asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return finished == 1000; }));
  EXPECT_EQ(ok, 1000);
  // Every stream finished both ways and was forgotten.
  EXPECT_TRUE(runUntil(
      io_, [&] { return session_->streamCount() == 0; }, 5s));
}

TEST_F(YamuxInterop, TLSNameIsCheckedAgainstTheCertificate) {
  session_ = start(true, {}, std::nullopt, "127.0.0.1");  // the certificate names the IP too
  ASSERT_TRUE(session_);
  session_->close();
  // A CA that did not sign the broker's certificate is refused.
  DialConfig dc;
  dc.BrokerURL = "https://localhost:" + peer_->port();
  dc.Role = "device";
  dc.TLSConfig = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  Result<SessionPtr> r = Error("not run");
  asio::co_spawn(io_, dialInto(dc, &r), asio::detached);
  runUntil(io_, [&] { return r.has_value() || r.error().message() != "not run"; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("tunnel.Dial: dial localhost:" + peer_->port() + ": ", 0), 0u)
      << r.error().message();
}

TEST_F(YamuxInterop, BulkBothWaysOnOneStreamAndOnEight) {
  // 256 MiB each way on one stream, then 256 MiB each way spread over eight. Throughput
  // figures live in bench/yamux, not here.
  constexpr std::uint64_t kOne = 256 << 20, kEach = 32 << 20;
  session_ = start(true);
  ASSERT_TRUE(session_);
  std::string up, down;
  asio::co_spawn(io_, upload(session_, kOne, &up), asio::detached);
  asio::co_spawn(io_, download(session_, kOne, &down), asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return !up.empty() && !down.empty(); }));
  EXPECT_EQ(up, "ok " + std::to_string(kOne) + "\n");
  EXPECT_EQ(down, "ok " + std::to_string(kOne) + "\n");

  std::vector<std::string> ups(8), downs(8);
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(io_, upload(session_, kEach, &ups[i]), asio::detached);
    asio::co_spawn(io_, download(session_, kEach, &downs[i]), asio::detached);
  }
  auto all = [&] {
    for (int i = 0; i < 8; ++i) {
      if (ups[i].empty() || downs[i].empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(runUntil(io_, all));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ups[i], "ok " + std::to_string(kEach) + "\n") << i;
    EXPECT_EQ(downs[i], "ok " + std::to_string(kEach) + "\n") << i;
  }
}

// Over a 20 ms round trip a stream limited by the initial window grows it; the reference adds
// every update to its send window, bytes arrive intact, and the budget is whole again once
// the streams are gone.
TEST_F(YamuxInterop, TunedWindowsGrowOverALongLinkAndAreGivenBack) {
  constexpr std::uint64_t kOne = 48 << 20, kEach = 8 << 20;
  yamux::Config cfg = defaultYamuxConfig();
  cfg.auto_tune_window = true;
  session_ = start(true, {}, cfg, "localhost", "10ms");
  ASSERT_TRUE(session_);
  std::string one;
  std::vector<std::string> each(4);
  asio::co_spawn(io_, download(session_, kOne, &one), asio::detached);
  for (auto& e : each) asio::co_spawn(io_, download(session_, kEach, &e), asio::detached);
  std::uint64_t most = 0;
  auto done = [&] {
    most = std::max(most, session_->tunedReceiveWindow());
    return !one.empty() &&
           std::all_of(each.begin(), each.end(), [](auto& e) { return !e.empty(); });
  };
  ASSERT_TRUE(runUntil(io_, done, 120s));
  EXPECT_EQ(one, "ok " + std::to_string(kOne) + "\n");
  for (auto& e : each) EXPECT_EQ(e, "ok " + std::to_string(kEach) + "\n");
  EXPECT_GT(session_->roundTrip(), 15ms);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, cfg.session_window_budget);
  EXPECT_EQ(session_->tunedReceiveWindow(), 0u);
  EXPECT_FALSE(session_->isClosed()) << session_->closeReason().message();
}

asio::awaitable<void> brokerHalfCloses(SessionPtr session, std::string* out) {
  auto s = (co_await session->openStream()).value();
  (void)co_await s->write(asio::buffer("c", 1));
  // The broker has closed its half: we read the end, and may still write.
  auto got = co_await readToEnd(s);
  auto w = co_await s->write(asio::buffer("more", 4));
  s->close();
  *out = (got ? "eof:" + *got : got.error().message()) +
         " write:" + (w ? std::to_string(*w) : w.error().message());
}

TEST_F(YamuxInterop, BrokerHalfClosesItsSide) {
  session_ = start(false);
  ASSERT_TRUE(session_);
  std::string out;
  asio::co_spawn(io_, brokerHalfCloses(session_, &out), asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return !out.empty(); }));
  EXPECT_EQ(out, "eof: write:4");
}

asio::awaitable<void> waitClosed(SessionPtr session, bool* done) {
  co_await session->closed();
  *done = true;
}

asio::awaitable<void> readOne(std::shared_ptr<yamux::Stream> s, std::string* out) {
  char buf[16];
  auto r = co_await s->read(asio::buffer(buf));
  *out = r ? std::string(buf, *r) : r.error().message();
}

asio::awaitable<void> openAndSend(SessionPtr session, std::string what,
                                  std::shared_ptr<yamux::Stream>* out) {
  auto s = (co_await session->openStream()).value();
  (void)co_await s->write(asio::buffer(what));
  *out = s;
}

TEST_F(YamuxInterop, BrokerClosesTheWholeSession) {
  session_ = start(false);
  ASSERT_TRUE(session_);
  std::shared_ptr<yamux::Stream> waiting, closer;
  asio::co_spawn(io_, openAndSend(session_, "e", &waiting), asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return waiting != nullptr; }));
  std::string read_result;
  bool closed = false;
  asio::co_spawn(io_, readOne(waiting, &read_result), asio::detached);
  asio::co_spawn(io_, waitClosed(session_, &closed), asio::detached);
  asio::co_spawn(io_, openAndSend(session_, "x", &closer), asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return closed && !read_result.empty(); }));
  EXPECT_EQ(read_result, "session shutdown");
  EXPECT_TRUE(session_->isClosed());
}

asio::awaitable<void> echoAfterIdle(SessionPtr session, std::chrono::milliseconds idle,
                                    std::string* out) {
  asio::steady_timer t(co_await asio::this_coro::executor, idle);
  co_await t.async_wait(asio::use_awaitable);
  int ok = 0, finished = 0;
  co_await echoOnce(session, 1, &ok, &finished);
  *out = ok == 1 ? "echoed" : "failed: " + session->closeReason().message();
}

TEST_F(YamuxInterop, KeepAliveHoldsAnIdleSessionAndDetectsAFrozenBroker) {
  yamux::Config cfg = defaultYamuxConfig();
  cfg.keep_alive_interval = 50ms;
  cfg.connection_write_timeout = 400ms;
  // The broker pings too, and gives up on us if we do not answer.
  session_ = start(false, {"-keepalive=50ms"}, cfg);
  ASSERT_TRUE(session_);
  std::string out;
  asio::co_spawn(io_, echoAfterIdle(session_, 1500ms, &out), asio::detached);
  ASSERT_TRUE(runUntil(io_, [&] { return !out.empty(); }));
  EXPECT_EQ(out, "echoed");

  // A broker that stops answering (its process frozen) ends the session within the timeout.
  kill(peer_->pid(), SIGSTOP);
  bool closed = false;
  asio::co_spawn(io_, waitClosed(session_, &closed), asio::detached);
  ASSERT_TRUE(runUntil(
      io_, [&] { return closed; }, 5s));
  EXPECT_EQ(session_->closeReason().message(), "keepalive timeout");
  kill(peer_->pid(), SIGCONT);
}

}  // namespace
}  // namespace corvane::tunnel
