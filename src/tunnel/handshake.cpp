#include "tunnel/handshake.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>

#include "http/url.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"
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

// Punycode (RFC 3492) of one label's code points.
std::string punycode(const std::vector<char32_t>& cps) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  std::uint32_t b = static_cast<std::uint32_t>(out.size()), h = b;
  if (b > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < cps.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : cps) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// A host with non-ASCII letters in its ASCII (IDNA) form; others unchanged.
std::string asciiHost(std::string_view host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    std::vector<char32_t> cps;
    bool ascii = true;
    for (std::size_t i = 0; i < label.size();) {
      auto c = static_cast<unsigned char>(label[i]);
      char32_t cp;
      std::size_t len;
      if (c < 0x80) {
        cp = (c >= 'A' && c <= 'Z') ? c + 32 : c, len = 1;
      } else if ((c >> 5) == 6) {
        cp = c & 0x1f, len = 2;
      } else if ((c >> 4) == 14) {
        cp = c & 0x0f, len = 3;
      } else {
        cp = c & 0x07, len = 4;
      }
      for (std::size_t k = 1; k < len && i + k < label.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(label[i + k]) & 0x3f);
      }
      if (cp >= 0x80) ascii = false;
      cps.push_back(cp);
      i += len;
    }
    if (!out.empty() || start > 0) out += '.';
    out += ascii ? std::string(label) : "xn--" + punycode(cps);
    if (dot == host.size()) break;
    start = dot + 1;
  }
  return out;
}

// Reads returning the handshake reader's leftover bytes first, then the connection's.
class drainConn final : public yamux::ByteStream {
 public:
  drainConn(std::unique_ptr<yamux::ByteStream> conn, std::span<const std::byte> held)
      : conn_(std::move(conn)), held_(held.begin(), held.end()) {}
  asio::any_io_executor executor() override { return conn_->executor(); }
  asio::awaitable<yamux::IoOutcome> readSome(asio::mutable_buffer buf) override {
    if (pos_ < held_.size()) {
      std::size_t n = std::min(buf.size(), held_.size() - pos_);
      std::memcpy(buf.data(), held_.data() + pos_, n);
      pos_ += n;
      if (pos_ == held_.size()) held_ = {};  // used up: drop it
      co_return yamux::IoOutcome{{}, n};
    }
    co_return co_await conn_->readSome(buf);
  }
  asio::awaitable<yamux::IoOutcome> write(std::span<const asio::const_buffer> bufs) override {
    co_return co_await conn_->write(bufs);
  }
  void close() override { conn_->close(); }

 private:
  std::unique_ptr<yamux::ByteStream> conn_;
  std::vector<std::byte> held_;
  std::size_t pos_ = 0;
};

const boost::system::error_code kTimedOut = asio::error::timed_out;

// The platform's default client configuration: the system's roots, no client certificate.
std::shared_ptr<asio::ssl::context> defaultTLS() {
  static auto ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ignored;
    c->set_default_verify_paths(ignored);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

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

// A TLS client over `sock`: SNI and certificate name checks from `host`; the shared context
// itself is left as it is, everything is set on this one connection.
asio::awaitable<Result<std::unique_ptr<yamux::ByteStream>>> handshakeTLS(
    tcp::socket sock, std::string host, asio::ssl::context& tls,
    asio::steady_timer::time_point deadline) {
  auto ex = sock.get_executor();
  auto stream = std::make_unique<yamux::TlsClientStream>(std::move(sock), tls.native_handle());
  SSL* ssl = stream->ssl();
  boost::system::error_code aec;
  (void)asio::ip::make_address(host, aec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!aec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  asio::steady_timer timer(ex, deadline);
  auto r = co_await (stream->handshake() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return Error(kTimedOut);
  if (auto ec = std::get<0>(r)) co_return Error(ec);
  co_return std::unique_ptr<yamux::ByteStream>(std::move(stream));
}

asio::awaitable<Result<void>> upgrade(yamux::ByteStream& conn, HandshakeReader& reader,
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
                  asciiHost(host), cleanValue(fields["User-Agent"].front()));
  for (const auto& [name, values] : fields) {
    // These have their own lines above (or none: the request has no body).
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" ||
        name == "Transfer-Encoding" || name == "Trailer") {
      continue;
    }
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

asio::awaitable<Result<void>> HandshakeReader::readLine(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    if (pos_ == end_) {
      auto [ec, n] = co_await conn_.readSome(asio::buffer(buf_));
      if (ec) co_return Error(ec);
      pos_ = 0;
      end_ = n;
    }
    const std::byte* begin = buf_.data() + pos_;
    const std::byte* stop = buf_.data() + end_;
    const std::byte* lf = std::find(begin, stop, std::byte{'\n'});
    std::size_t take = static_cast<std::size_t>(lf - begin) + (lf != stop ? 1 : 0);
    if (line.size() < limit) {
      line.append(reinterpret_cast<const char*>(begin), std::min(take, limit - line.size()));
    }
    pos_ += take;
    if (lf != stop) co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> HandshakeReader::fill() {
  auto [ec, n] = co_await conn_.readSome(asio::buffer(buf_));
  if (ec) co_return Error(ec);
  pos_ = 0;
  end_ = n;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> readHandshakeResponse(HandshakeReader& reader) {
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
                                               const HandshakeReader& reader) {
  if (reader.buffered().empty()) return conn;
  return std::make_unique<drainConn>(std::move(conn), reader.buffered());
}

asio::awaitable<Result<SessionPtr>> Dial(ContextPtr ctx, DialConfig cfg) {
  if (cfg.Role.empty()) co_return Error("tunnel.Dial: role is required");
  if (cfg.BrokerURL.empty()) co_return Error("tunnel.Dial: broker URL is required");
  auto url = http::parseUrl(cfg.BrokerURL);
  if (!url) {
    co_return url.error().wrap(
        fmt::format("tunnel.Dial: bad broker URL {}", text::quote(cfg.BrokerURL)));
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
  auto timeout = cfg.HandshakeTimeout.count() > 0 ? cfg.HandshakeTimeout : kDefaultHandshakeTimeout;
  auto dialFailed = [&](const Error& e) {
    return e.wrap(fmt::format("tunnel.Dial: dial {}", addr));
  };

  std::unique_ptr<yamux::ByteStream> conn;
  auto deadline = asio::steady_timer::clock_type::now() + timeout;
  if (scheme == "https") {
    auto sock = co_await connectTCP(asciiHost(hostname), port, deadline, nullptr);
    if (!sock) co_return dialFailed(sock.error());
    auto tls = cfg.TLSConfig ? cfg.TLSConfig : defaultTLS();
    auto stream = co_await handshakeTLS(std::move(*sock), asciiHost(hostname), *tls, deadline);
    if (!stream) co_return dialFailed(stream.error());
    conn = std::move(*stream);
  } else {
    auto sock = co_await connectTCP(asciiHost(hostname), port, deadline, ctx);
    if (!sock) co_return dialFailed(sock.error());
    conn = yamux::makeByteStream(std::move(*sock));
  }

  // A broker that accepts and then never answers must not hold the dial forever: the
  // upgrade exchange gets a handshake timeout of its own.
  HandshakeReader reader(*conn);
  asio::steady_timer timer(conn->executor(), timeout);
  std::string path = cfg.Path.empty() ? std::string(kDefaultPath) : cfg.Path;
  auto r = co_await (upgrade(*conn, reader, url->host, path, cfg.Role, cfg.Headers) ||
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
  auto session = yamux::Session::client(drainedConn(std::move(conn), reader),
                                        cfg.YamuxConfig ? *cfg.YamuxConfig : defaultYamuxConfig());
  if (!session) co_return session.error().wrap("tunnel.Dial: yamux setup");
  co_return std::move(*session);
}

}  // namespace corvane::tunnel
