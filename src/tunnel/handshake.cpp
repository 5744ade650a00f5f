#include "tunnel/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>

#include "http/token.hpp"
#include "http/url.hpp"
#include "text/ascii_host.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"
#include "tls/client.hpp"
#include "tunnel/answer.hpp"
#include "tunnel/yamux/tls_stream.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds kDefaultHandshakeTimeout = std::chrono::seconds(30);
constexpr std::string_view kDefaultPath = "/tunnel";
constexpr std::string_view kUserAgent = "qo-sandbox-tunnel/1";
// The status line is kept to be reported; a broker sending an endless one is cut off here.
constexpr std::size_t kMaxStatusLine = 64 * 1024;

class DialCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.dial"; }
  std::string message(int ev) const override {
    switch (static_cast<DialErrc>(ev)) {
      case DialErrc::handshakeFailed:
        return "tunnel: handshake failed";
    }
    return "tunnel: unknown dial error";
  }
};

Error handshakeFailed(std::string_view what, std::string_view cause) {
  auto ec = make_error_code(ErrHandshakeFailed);
  return Error(ec, fmt::format("{}: {}: {}", ec.message(), what, cause));
}

// The cause as the broker-facing messages show it: the end of the stream is "EOF".
std::string causeText(const Error& e) {
  if (e.is(asio::error::eof)) return "EOF";
  return e.message();
}

// Header values never break a line: line breaks become blanks, surrounding blanks go.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(text::trimSpace(out));
}

// Reads returning the handshake reader's leftover bytes first, then the connection's.
class drainConn final : public yamux::ByteStream {
 public:
  drainConn(std::unique_ptr<yamux::ByteStream> conn, std::unique_ptr<BufferedReader> reader)
      : conn_(std::move(conn)), reader_(std::move(reader)) {}
  asio::any_io_executor executor() override { return conn_->executor(); }
  asio::awaitable<yamux::IoOutcome> readSome(asio::mutable_buffer buf) override {
    if (reader_ && reader_->buffered().empty()) reader_.reset();  // used up: drop it
    if (reader_) co_return yamux::IoOutcome{{}, reader_->take(buf)};
    co_return co_await conn_->readSome(buf);
  }
  asio::awaitable<yamux::IoOutcome> write(std::span<const asio::const_buffer> bufs) override {
    co_return co_await conn_->write(bufs);
  }
  void close() override { conn_->close(); }

 private:
  std::unique_ptr<yamux::ByteStream> conn_;
  std::unique_ptr<BufferedReader> reader_;
};

const boost::system::error_code kTimedOut = asio::error::timed_out;

// TCP connect to `host`:`port`, bounded by `deadline` and, when given, the caller's context.
asio::awaitable<Result<tcp::socket>> connectTCP(std::string host, std::string port,
                                                asio::steady_timer::time_point deadline,
                                                ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, deadline);
  auto attempt = [](tcp::resolver& r, tcp::socket& s, std::string h,
                    std::string p) -> asio::awaitable<boost::system::error_code> {
    auto [rec, eps] = co_await r.async_resolve(h, p, kNoThrow);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(s, eps, kNoThrow);
    co_return cec;
  };
  std::variant<boost::system::error_code, std::monostate> first;
  if (ctx) {
    auto r = co_await (attempt(resolver, sock, host, port) ||
                       timer.async_wait(asio::use_awaitable) || ctx->done());
    if (r.index() == 0) {
      first = std::get<0>(r);
    } else if (r.index() == 1) {
      co_return Error(kTimedOut);
    } else {
      co_return Error(asio::error::operation_aborted, "context canceled");
    }
  } else {
    auto r =
        co_await (attempt(resolver, sock, host, port) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return Error(kTimedOut);
    first = std::get<0>(r);
  }
  if (auto ec = std::get<0>(first)) co_return Error(ec);
  sock.set_option(tcp::no_delay(true));
  co_return std::move(sock);
}

// A TLS client over `sock`, checking that the server is `host`; the shared context itself is
// left as it is, the check is set on this one connection.
asio::awaitable<Result<std::unique_ptr<yamux::ByteStream>>> handshakeTLS(
    tcp::socket sock, std::string host, asio::ssl::context& ctx,
    asio::steady_timer::time_point deadline) {
  auto ex = sock.get_executor();
  auto stream = std::make_unique<yamux::TlsClientStream>(std::move(sock), ctx.native_handle());
  tls::verifyServer(stream->ssl(), host);
  asio::steady_timer timer(ex, deadline);
  auto r = co_await (stream->handshake() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return Error(kTimedOut);
  if (auto ec = std::get<0>(r)) co_return Error(ec);
  co_return std::unique_ptr<yamux::ByteStream>(std::move(stream));
}

asio::awaitable<Result<void>> upgrade(yamux::ByteStream& conn, BufferedReader& reader,
                                      std::string host, std::string path, Role role,
                                      http::Headers headers) {
  if (auto w = co_await writeHandshakeRequest(conn, host, path, role, headers); !w) {
    co_return w.error();
  }
  co_return co_await readHandshakeResponse(reader);
}

}  // namespace

const boost::system::error_category& dialCategory() {
  static const DialCategory c;
  return c;
}

void nilWriter(std::string_view) {}

yamux::Config defaultYamuxConfig() {
  yamux::Config c;
  c.accept_backlog = 256;
  c.enable_keep_alive = true;
  c.keep_alive_interval = std::chrono::seconds(15);
  c.connection_write_timeout = std::chrono::seconds(60);
  c.max_stream_window_size = 262144;
  c.stream_open_timeout = std::chrono::seconds(75);
  c.stream_close_timeout = std::chrono::minutes(5);
  c.log_output = nilWriter;
  // Receive windows grow with the round trip; CORVANE_TUNNEL_WINDOW=fixed keeps them at the
  // initial size (to compare, or to bound memory hard).
  const char* window = std::getenv("CORVANE_TUNNEL_WINDOW");
  c.auto_tune_window = window == nullptr || std::string_view(window) != "fixed";
  return c;
}

std::string handshakeRequest(std::string_view host, std::string_view path, const Role& role,
                             const http::Headers& headers) {
  // Name -> values, names canonical and in byte order; caller headers append to ours.
  std::map<std::string, std::vector<std::string>> fields;
  fields["Connection"].push_back("close");
  fields["User-Agent"].push_back(std::string(kUserAgent));
  fields["X-Tunnel-Role"].push_back(role);
  for (const auto& f : headers.fields()) {
    fields[http::canonicalHeaderKey(f.name)].push_back(f.value);
  }
  std::string out =
      fmt::format("PUT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Length: 0\r\n", path,
                  text::asciiHost(host), cleanValue(fields["User-Agent"].front()));
  for (const auto& [name, values] : fields) {
    // These have their own lines above (or none: the request has no body).
    if (http::isWriterOwnedField(name)) continue;
    for (const auto& v : values) out += fmt::format("{}: {}\r\n", name, cleanValue(v));
  }
  out += "\r\n";
  return out;
}

asio::awaitable<Result<void>> writeHandshakeRequest(yamux::ByteStream& conn, std::string_view host,
                                                    std::string_view path, const Role& role,
                                                    const http::Headers& headers) {
  std::string wire = handshakeRequest(host, path, role, headers);
  asio::const_buffer buf(wire.data(), wire.size());
  auto [ec, n] = co_await conn.write(std::span<const asio::const_buffer>(&buf, 1));
  if (ec) co_return handshakeFailed("writing handshake request", causeText(Error(ec)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> readHandshakeResponse(BufferedReader& reader) {
  AnswerReader answer(kMaxStatusLine);
  while (!answer.done()) {
    if (reader.buffered().empty()) {
      if (auto r = co_await reader.fill(); !r) {
        co_return handshakeFailed(answer.upcoming() == AnswerReader::Part::status
                                      ? "reading status line"
                                      : "reading headers",
                                  causeText(r.error()));
      }
    }
    reader.consume(answer.take(reader.buffered()));
    // Header lines are only looked at for the empty line that ends them, so only the status
    // line is bounded.
    if (answer.part() == AnswerReader::Part::status && answer.lineEnded() &&
        answer.statusSize() >= kMaxStatusLine) {
      co_return handshakeFailed("reading status line", "line too long");
    }
  }
  if (!answer.accepted()) {
    auto ec = make_error_code(ErrHandshakeFailed);
    co_return Error(ec, fmt::format("{}: {}", ec.message(), text::trimSpace(answer.status())));
  }
  co_return Result<void>{};
}

std::unique_ptr<yamux::ByteStream> drainedConn(std::unique_ptr<yamux::ByteStream> conn,
                                               std::unique_ptr<BufferedReader> reader) {
  if (reader->buffered().empty()) return conn;
  return std::make_unique<drainConn>(std::move(conn), std::move(reader));
}

asio::awaitable<Result<SessionPtr>> Dial(ContextPtr ctx, DialConfig cfg) {
  if (cfg.Role.empty()) co_return Error("tunnel.Dial: role is required");
  if (cfg.BrokerURL.empty()) co_return Error("tunnel.Dial: broker URL is required");
  auto url = http::parseUrl(cfg.BrokerURL);
  if (!url) {
    co_return url.error().wrap(
        fmt::format("tunnel.Dial: bad broker URL {}", text::quote(http::redactUrl(cfg.BrokerURL))));
  }
  std::string scheme = url->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string port = url->port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  std::string hostname = url->hostname();
  std::string addr = url->port().empty() ? url->host + ":" + port : url->host;
  if (scheme != "http" && scheme != "https") {
    co_return errorf("tunnel.Dial: unsupported scheme {}", text::quote(scheme));
  }
  // The tunnel carries the device's requests and their secrets: never in the clear to another
  // machine, whatever the configuration file says.
  if (auto secure = http::requireSecureTransport(*url); !secure) {
    co_return secure.error().wrap(
        fmt::format("tunnel.Dial: broker URL {}", text::quote(http::redactUrl(cfg.BrokerURL))));
  }
  auto timeout = cfg.HandshakeTimeout.count() > 0 ? cfg.HandshakeTimeout : kDefaultHandshakeTimeout;
  auto dialFailed = [&](const Error& e) {
    return e.wrap(fmt::format("tunnel.Dial: dial {}", addr));
  };

  std::unique_ptr<yamux::ByteStream> conn;
  auto deadline = asio::steady_timer::clock_type::now() + timeout;
  if (scheme == "https") {
    auto sock = co_await connectTCP(text::asciiHost(hostname), port, deadline, nullptr);
    if (!sock) co_return dialFailed(sock.error());
    auto tls_ctx = cfg.TLSConfig ? cfg.TLSConfig : tls::systemClientContext();
    auto stream = co_await handshakeTLS(std::move(*sock), hostname, *tls_ctx, deadline);
    if (!stream) co_return dialFailed(stream.error());
    conn = std::move(*stream);
  } else {
    auto sock = co_await connectTCP(text::asciiHost(hostname), port, deadline, ctx);
    if (!sock) co_return dialFailed(sock.error());
    conn = yamux::makeByteStream(std::move(*sock));
  }

  // A broker that accepts and then never answers must not hold the dial forever: the
  // upgrade exchange gets a handshake timeout of its own.
  auto reader = std::make_unique<BufferedReader>(*conn);
  asio::steady_timer timer(conn->executor(), timeout);
  std::string path = cfg.Path.empty() ? std::string(kDefaultPath) : cfg.Path;
  auto r = co_await (upgrade(*conn, *reader, url->host, path, cfg.Role, cfg.Headers) ||
                     timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    conn->close();
    co_return handshakeFailed("reading status line", "i/o timeout");
  }
  if (auto& res = std::get<0>(r); !res) {
    conn->close();
    co_return res.error();
  }

  // The broker may start multiplexer traffic in the same segment as its answer; those bytes
  // must reach the session before anything read later.
  auto session = yamux::Session::client(drainedConn(std::move(conn), std::move(reader)),
                                        cfg.YamuxConfig ? *cfg.YamuxConfig : defaultYamuxConfig());
  if (!session) co_return session.error().wrap("tunnel.Dial: yamux setup");
  co_return std::move(*session);
}

}  // namespace corvane::tunnel
