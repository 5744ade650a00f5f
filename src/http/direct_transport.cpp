#include "http/direct_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_reader.hpp"
#include "text/ascii_host.hpp"
#include "text/duration.hpp"
#include "tls/client.hpp"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// System texts read in lowercase in our messages ("connection refused").
Error ioError(std::string_view context, const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += text;
  return Error(ec, std::move(message));
}

// The whole answer is already in memory; reading it cannot fail.
class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    std::size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer) override {
    co_return Error(make_error_code(asio::error::operation_not_supported),
                    "write on a response body");
  }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

using Clock = asio::steady_timer::clock_type;

// What the round trip is doing and until when it may. The watchdog closes the socket once that
// time has passed, which ends whatever operation waits on it, TLS included, with an error the
// round trip then words as the deadline it was.
struct Watch {
  enum class Stage { connect, tls, write, read };
  Stage stage = Stage::connect;
  Clock::time_point until;      // the current stage's end; progress moves it on
  Clock::time_point total_end;  // the whole round trip's
  bool expired = false;
  bool total_passed = false;
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;
  asio::steady_timer* timer = nullptr;  // the watchdog's, while it waits

  void enter(Stage s, std::chrono::milliseconds d) {
    stage = s;
    until = std::min(Clock::now() + d, total_end);
    // A later end is seen when the timer fires; an earlier one must wake the watchdog now.
    if (timer && until < timer->expiry()) timer->cancel();
  }
};

// Runs beside the round trip until cancelled: the round trip always finishes first, with the
// error that the closed socket gave it when a deadline passed.
asio::awaitable<void> watchdog(Watch* w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  w->timer = &timer;
  for (;;) {
    timer.expires_at(w->expired ? Clock::time_point::max() : w->until);
    auto [ec] = co_await timer.async_wait(use_tuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;  // the round trip is over
    const auto now = Clock::now();
    if (ec || w->expired || now < w->until) continue;  // woken early, or the end moved on
    w->expired = true;
    w->total_passed = now >= w->total_end;
    boost::system::error_code ignored;
    w->resolver->cancel();
    w->socket->close(ignored);
  }
  w->timer = nullptr;
}

Error deadlineError(const Watch& w, const DirectDeadlines& d, const std::string& address) {
  using Stage = Watch::Stage;
  std::string context;
  std::string what;
  switch (w.stage) {
    case Stage::connect:
      context = "dial tcp " + address;
      what = "no connection within " + text::formatDuration(d.connect);
      break;
    case Stage::tls:
      context = "tls handshake";
      what = "no answer within " + text::formatDuration(d.connect);
      break;
    case Stage::write:
      context = "write request";
      what = "the server took nothing for " + text::formatDuration(d.idle);
      break;
    case Stage::read:
      context = "read response";
      what = "the server sent nothing for " + text::formatDuration(d.idle);
      break;
  }
  if (w.total_passed) what = "no complete answer within " + text::formatDuration(d.total);
  return Error(make_error_code(asio::error::timed_out), fmt::format("{}: {}", context, what));
}

// Sends the request on `stream` and reads the answer to its end; each byte that arrives gives
// the server another idle period.
template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream& stream, const std::string& head,
                                           const std::string& body, std::string_view method,
                                           Watch* watch, std::chrono::milliseconds idle) {
  std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(body)};
  watch->enter(Watch::Stage::write, idle);
  auto [wec, wn] = co_await asio::async_write(stream, out, use_tuple);
  (void)wn;
  if (wec) co_return ioError("write request", wec);

  ResponseReader reader(method);
  std::string content;
  std::vector<char> buf(16 * 1024);
  std::size_t have = 0;  // unread bytes at the front of buf
  bool eof = false;
  for (;;) {
    std::span<const char> in(buf.data(), have);
    auto ev = reader.next(in);
    // What the reader left is moved to the front for the next round.
    std::size_t used = have - in.size();
    if (used > 0 && in.size() > 0) std::memmove(buf.data(), in.data(), in.size());
    have = in.size();
    if (!ev) co_return ev.error().wrap("read response");
    if (*ev) {
      const auto& e = **ev;
      if (e.kind == ResponseReader::Event::Kind::body) {
        if (content.size() + e.data.size() > kMaxBody) {
          co_return bodyTooLarge(kMaxBody).wrap("read response");
        }
        content.append(e.data.data(), e.data.size());
      }
      if (e.kind == ResponseReader::Event::Kind::end) break;
      if (e.kind == ResponseReader::Event::Kind::head && reader.framing() == Framing::upgrade) {
        break;  // nothing we send asks for a protocol switch; what came with it is ignored
      }
      continue;
    }
    if (eof)
      co_return Error(make_error_code(Errc::unexpected_eof), "read response: unexpected EOF");
    if (have == buf.size()) buf.resize(buf.size() * 2);
    watch->enter(Watch::Stage::read, idle);
    auto [rec, n] = co_await stream.async_read_some(
        asio::buffer(buf.data() + have, buf.size() - have), use_tuple);
    if (rec) {
      // A peer that closes without a TLS close_notify still ends the stream: the reader
      // decides whether the answer was complete.
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
        eof = true;
        reader.endOfInput();
        continue;
      }
      co_return ioError("read response", rec);
    }
    have += n;
  }

  Response resp;
  resp.status_code = reader.head().status_code;
  resp.status = reader.head().status;
  resp.headers = reader.head().headers;
  resp.body = std::make_unique<MemoryBody>(std::move(content));
  co_return resp;
}

// Resolve, connect, TLS for https (`tls` set), then the exchange, all on the watch's socket.
asio::awaitable<Result<Response>> dialAndExchange(Watch* watch, DirectDeadlines deadlines,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  std::string hostname, std::string port,
                                                  std::string address, std::string head,
                                                  std::string body, std::string method) {
  auto [rec, endpoints] =
      co_await watch->resolver->async_resolve(text::asciiHost(hostname), port, use_tuple);
  if (rec) co_return ioError("dial tcp " + address, rec);
  auto [cec, ep] = co_await asio::async_connect(*watch->socket, endpoints, use_tuple);
  (void)ep;
  if (cec) co_return ioError("dial tcp " + address, cec);

  if (!tls) co_return co_await exchange(*watch->socket, head, body, method, watch, deadlines.idle);

  asio::ssl::stream<tcp::socket&> stream(*watch->socket, *tls);
  tls::verifyServer(stream.native_handle(), hostname);
  watch->stage = Watch::Stage::tls;  // still within the connect deadline
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return ioError("tls handshake", hec);
  auto resp = co_await exchange(stream, head, body, method, watch, deadlines.idle);
  // The answer is complete; a polite close_notify is all that is left, and its fate changes
  // nothing.
  boost::system::error_code ignored;
  watch->socket->shutdown(tcp::socket::shutdown_both, ignored);
  co_return resp;
}

}  // namespace

DirectTransport::DirectTransport(std::shared_ptr<asio::ssl::context> tls, DirectDeadlines deadlines)
    : tls_(std::move(tls)), deadlines_(deadlines) {}

asio::awaitable<Result<Response>> DirectTransport::roundTrip(OutgoingRequest req) {
  const Url& url = req.head.url;
  const bool https = url.scheme == "https";
  if (!https && url.scheme != "http") {
    co_return Error(make_error_code(Errc::invalid_url),
                    "unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (auto secure = requireSecureTransport(url); !secure) co_return secure.error();
  std::string hostname = url.hostname();
  std::string port = url.port();
  if (port.empty()) port = https ? "443" : "80";
  // As a dial names it: "127.0.0.1:8443", "[::1]:443".
  const std::string address = url.port().empty() ? url.host + ":" + port : url.host;

  // One exchange per connection: the server closes after its answer.
  req.head.headers.set("Connection", "close");
  req.head.content_length = req.body.size();
  auto head = writeRequestHead(req.head);
  if (!head) co_return head.error();

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  Watch watch;
  watch.resolver = &resolver;
  watch.socket = &socket;
  watch.total_end = Clock::now() + deadlines_.total;
  watch.enter(Watch::Stage::connect, deadlines_.connect);
  auto tls = https ? (tls_ ? tls_ : tls::systemClientContext()) : nullptr;
  auto r = co_await (dialAndExchange(&watch, deadlines_, std::move(tls), hostname, port, address,
                                     std::move(*head), std::move(req.body), req.head.method) ||
                     watchdog(&watch));
  if (r.index() == 1) co_return Error(asio::error::operation_aborted);  // never: see watchdog
  auto& resp = std::get<0>(r);
  if (!resp && watch.expired) co_return deadlineError(watch, deadlines_, address);
  co_return std::move(resp);
}

}  // namespace corvane::http
