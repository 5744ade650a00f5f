// The direct transport against servers on loopback that misbehave in time: each deadline ends
// the round trip with its own words, and progress keeps a slow but live server going. The
// deadlines are shortened here; the shipped ones are seconds.
#include "http/direct_transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/error.hpp"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What the server does with each connection: send these pieces, `gap` apart, then hold the
// connection open without a word until the test ends.
struct Script {
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
};

asio::awaitable<void> serve(tcp::acceptor* acceptor, Script script,
                            std::vector<std::shared_ptr<tcp::socket>>* held) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kNoThrow);
    if (ec) co_return;
    auto conn = std::make_shared<tcp::socket>(std::move(sock));
    held->push_back(conn);
    asio::steady_timer timer(acceptor->get_executor());
    for (const auto& p : script.pieces) {
      timer.expires_after(script.gap);
      co_await timer.async_wait(kNoThrow);
      auto [wec, n] = co_await asio::async_write(*conn, asio::buffer(p), kNoThrow);
      if (wec) break;
    }
  }
}

asio::awaitable<void> get(DirectTransport* transport, std::string url,
                          std::optional<Result<Response>>* out, std::string* body) {
  OutgoingRequest req;
  req.head.method = "GET";
  req.head.url = *parseUrl(url);
  auto r = co_await transport->roundTrip(std::move(req));
  if (r) (void)co_await readAll(*r->body, *body);
  out->emplace(std::move(r));
}

struct Outcome {
  std::string error;  // empty on success
  std::string body;
};

Outcome roundTrip(const std::string& scheme, Script script, DirectDeadlines deadlines) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::shared_ptr<tcp::socket>> held;
  asio::co_spawn(io, serve(&acceptor, std::move(script), &held), asio::detached);
  DirectTransport transport(nullptr, deadlines);
  std::optional<Result<Response>> got;
  Outcome out;
  const std::string url =
      scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/clusters";
  asio::co_spawn(io, get(&transport, url, &got, &out.body), asio::detached);
  // A generous bound: only a hang would reach it.
  while (!got && io.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(got.has_value()) << "the round trip never ended";
  if (got && !*got) out.error = got->error().message();
  return out;
}

TEST(DirectTransport, EachDeadlineEndsTheRoundTripWithItsOwnWords) {
  // Each case leaves the other deadlines beyond the 10 s guard of roundTrip, so a deadline
  // that is not kept shows as a round trip that never ends.
  const DirectDeadlines idle{.connect = 60s, .idle = 400ms, .total = 60s};
  std::vector<std::string> trickle(60, "X-Header: 1\r\n");
  trickle.front() = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name;
    std::string scheme;
    Script script;
    DirectDeadlines deadlines;
    std::string want;
  };
  const Case cases[] = {
      {"accepts and never answers",
       "http",
       {},
       idle,
       "read response: the server sent nothing for 400ms"},
      {"head, then silence in the body",
       "http",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}},
       idle,
       "read response: the server sent nothing for 400ms"},
      {"never speaks TLS",
       "https",
       {},
       {.connect = 1s, .idle = 60s, .total = 60s},
       "tls handshake: no answer within 1s"},
      {"trickles past the total",
       "http",
       {trickle, 50ms},
       {.connect = 60s, .idle = 60s, .total = 800ms},
       "read response: no complete answer within 800ms"},
  };
  for (const auto& c : cases) {
    auto got = roundTrip(c.scheme, c.script, c.deadlines);
    EXPECT_EQ(got.error, c.want) << c.name;
  }
}

TEST(DirectTransport, ASlowButLiveServerIsNotCutOff) {
  // Every piece comes well within the idle deadline, the whole past it.
  Script slow{{"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n", "he", "llo"}, 150ms};
  auto got = roundTrip("http", slow, {.connect = 5s, .idle = 500ms, .total = 10s});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "hello");
}

TEST(DirectTransport, ConnectDeadline) {
  // A listener whose queue is full drops further SYNs, so the connect waits.
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_EQ(::listen(full.native_handle(), 0), 0);
  const auto port = std::to_string(full.local_endpoint().port());
  struct Filler {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ~Filler() { ::close(fd); }
  } fillers[4];
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(full.local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& f : fillers) {
    (void)::connect(f.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  DirectTransport transport(nullptr, {.connect = 300ms, .idle = 10s, .total = 10s});
  std::optional<Result<Response>> got;
  std::string body;
  asio::co_spawn(io, get(&transport, "http://127.0.0.1:" + port + "/", &got, &body),
                 asio::detached);
  while (!got && io.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "dial tcp 127.0.0.1:" + port + ": no connection within 300ms");
}

TEST(DirectTransport, PlainHttpToAnotherMachineIsNeverDialled) {
  // An address that would hold a connect for the whole deadline if it were tried.
  asio::io_context io;
  DirectTransport transport(nullptr, {.connect = 5s, .idle = 5s, .total = 5s});
  std::optional<Result<Response>> got;
  std::string body;
  asio::co_spawn(io, get(&transport, "http://u:p@10.255.255.1:8080/api/v1/enroll", &got, &body),
                 asio::detached);
  io.run_for(1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().is(Errc::insecure_url));
}

}  // namespace
}  // namespace corvane::http
