#include "http/direct_transport.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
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
#include "tls/client.hpp"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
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

// Sends the request on `stream` and reads the answer to its end.
template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream& stream, const std::string& head,
                                           const std::string& body, std::string_view method) {
  std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(body)};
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

}  // namespace

DirectTransport::DirectTransport(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}

asio::awaitable<Result<Response>> DirectTransport::roundTrip(OutgoingRequest req) {
  const Url& url = req.head.url;
  const bool https = url.scheme == "https";
  if (!https && url.scheme != "http") {
    co_return Error(make_error_code(Errc::invalid_url),
                    "unsupported protocol scheme \"" + url.scheme + "\"");
  }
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
  auto [rec, endpoints] =
      co_await resolver.async_resolve(text::asciiHost(hostname), port, use_tuple);
  if (rec) co_return ioError("dial tcp " + address, rec);
  tcp::socket socket(executor);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)ep;
  if (cec) co_return ioError("dial tcp " + address, cec);

  if (!https) co_return co_await exchange(socket, *head, req.body, req.head.method);

  auto ctx = tls_ ? tls_ : tls::systemClientContext();
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
  tls::verifyServer(stream.native_handle(), hostname);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return ioError("tls handshake", hec);
  auto resp = co_await exchange(stream, *head, req.body, req.head.method);
  // The answer is complete; a polite close_notify is all that is left, and its fate changes
  // nothing.
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  co_return resp;
}

}  // namespace corvane::http
