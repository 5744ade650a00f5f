#include "tunnel/transport.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_reader.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tunnel.transport"; }
  std::string message(int ev) const override {
    switch (static_cast<TransportErrc>(ev)) {
      case TransportErrc::sessionClosed:
        return "tunnel: session closed";
    }
    return "unknown tunnel transport error";
  }
};

Error sessionClosed(std::string_view why) {
  return Error(make_error_code(ErrSessionClosed), fmt::format("tunnel: session closed: {}", why));
}

// The response side of one exchange: the stream, the reader interpreting it for the request's
// method, and the 4,096-byte buffer it is read through. Lives on the heap so the body spans the
// reader hands out keep pointing into `buf` while the exchange changes hands.
struct Exchange {
  Exchange(std::shared_ptr<yamux::Stream> s, std::string_view method)
      : stream(std::move(s)), reader(method) {}

  std::span<const char> input() const { return {buf.data() + begin, end - begin}; }

  // The reader's next event from the buffered input; none when it needs more input.
  Result<std::optional<http::ResponseReader::Event>> step() {
    auto in = input();
    auto ev = reader.next(in);
    begin = end - in.size();
    return ev;
  }

  // Refills the buffer once the reader has used it up; the end of the stream is an event for
  // the reader, not an error.
  asio::awaitable<Result<void>> fill() {
    begin = end = 0;
    auto n = co_await stream->read(asio::buffer(buf));
    if (!n) {
      if (!n.error().is(asio::error::eof)) co_return n.error();
      eof = true;
      reader.endOfInput();
      co_return Result<void>{};
    }
    end = *n;
    co_return Result<void>{};
  }

  std::shared_ptr<yamux::Stream> stream;
  http::ResponseReader reader;
  std::array<char, 4096> buf{};
  std::size_t begin = 0;
  std::size_t end = 0;
  std::span<const char> pending;  // body bytes the reader handed out, not yet read
  bool eof = false;
  bool ended = false;  // the message is complete
};

std::size_t copyOut(std::span<const char>& from, asio::mutable_buffer to) {
  std::size_t n = std::min(from.size(), to.size());
  std::memcpy(to.data(), from.data(), n);
  from = from.subspan(n);
  return n;
}

asio::awaitable<Result<void>> readHead(Exchange& ex) {
  for (;;) {
    auto ev = ex.step();
    if (!ev) co_return ev.error();
    if (*ev) {
      if ((*ev)->kind == http::ResponseReader::Event::Kind::head) co_return Result<void>{};
      continue;
    }
    // Used up after the end of input without an error would mean a reader that lost track.
    if (ex.eof) co_return http::makeError(http::Errc::unexpected_eof);
    auto f = co_await ex.fill();
    if (!f) co_return f.error();
  }
}

// Bytes that came with the head first, then the stream as it is: the body of a 101 answer, and
// of a 2xx answer to CONNECT, is the peer's own protocol.
asio::awaitable<Result<std::size_t>> readRaw(Exchange& ex, asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  if (ex.begin < ex.end) {
    auto in = ex.input();
    std::size_t n = copyOut(in, buf);
    ex.begin += n;
    co_return n;
  }
  if (ex.eof) co_return 0;
  auto n = co_await ex.stream->read(buf);
  if (!n) {
    if (n.error().is(asio::error::eof)) {
      ex.eof = true;
      co_return 0;
    }
    co_return n.error();
  }
  co_return *n;
}

// The body of an ordinary answer, framed by its length, by chunks or by the end of the stream.
class streamBody final : public http::Body {
 public:
  explicit streamBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~streamBody() override {
    if (!closed_) ex_->stream->close();
  }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (closed_) co_return Error(make_error_code(yamux::Errc::streamClosed), "read on closed body");
    if (ex_->reader.framing() == http::Framing::upgrade) co_return co_await readRaw(*ex_, buf);
    if (buf.size() == 0) co_return 0;
    for (;;) {
      if (!ex_->pending.empty()) co_return copyOut(ex_->pending, buf);
      if (ex_->ended) co_return 0;
      auto ev = ex_->step();
      if (!ev) co_return ev.error();
      if (*ev) {
        switch ((*ev)->kind) {
          case http::ResponseReader::Event::Kind::body:
            ex_->pending = (*ev)->data;
            break;
          case http::ResponseReader::Event::Kind::end:
            ex_->ended = true;
            break;
          default:
            break;
        }
        continue;
      }
      if (ex_->eof) co_return http::makeError(http::Errc::unexpected_eof);
      auto f = co_await ex_->fill();
      if (!f) co_return f.error();
    }
  }

  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    co_return co_await ex_->stream->write(buf);
  }

  // Reads what is left of the body first, so the broker sees its answer consumed rather than
  // cut off, then releases the stream.
  asio::awaitable<Result<void>> close() override {
    if (closed_) co_return Result<void>{};
    std::array<char, 4096> sink;
    for (;;) {
      auto n = co_await read(asio::buffer(sink));
      if (!n || *n == 0) break;
    }
    closed_ = true;
    ex_->stream->close();
    co_return Result<void>{};
  }

  // A reset tells the broker at once that the rest of the answer is unwanted; the stream is
  // released without waiting for bytes that may never stop coming.
  void abort() override {
    if (closed_) return;
    closed_ = true;
    ex_->stream->reset();
  }

 private:
  std::unique_ptr<Exchange> ex_;
  bool closed_ = false;
};

// The body of a 101 answer: the stream now speaks whatever was switched to.
class upgradeBody final : public http::Body {
 public:
  explicit upgradeBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~upgradeBody() override {
    if (!closed_) ex_->stream->close();
  }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    co_return co_await readRaw(*ex_, buf);
  }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    co_return co_await ex_->stream->write(buf);
  }
  asio::awaitable<Result<void>> close() override {
    if (!closed_) ex_->stream->close();
    closed_ = true;
    co_return Result<void>{};
  }
  void abort() override {
    if (!closed_) ex_->stream->reset();
    closed_ = true;
  }

 private:
  std::unique_ptr<Exchange> ex_;
  bool closed_ = false;
};

}  // namespace

const boost::system::error_category& transportCategory() {
  static const Category category;
  return category;
}

RoundTripper::RoundTripper(SessionPtr session) : session_(std::move(session)) {}

std::shared_ptr<RoundTripper> NewRoundTripper(SessionPtr session) {
  return std::make_shared<RoundTripper>(std::move(session));
}

asio::awaitable<Result<http::Response>> RoundTripper::RoundTrip(http::OutgoingRequest req) {
  // During an outage a request fails at once instead of waiting for the reconnect loop.
  SessionPtr session = session_.load();
  if (!session || session->isClosed()) co_return sessionClosed("no live session");

  auto opened = co_await session->openStream();
  if (!opened) co_return sessionClosed("open stream: " + opened.error().message());
  std::shared_ptr<yamux::Stream> stream = std::move(*opened);

  http::Request& head = req.head;
  if (head.host.empty()) head.host = head.url.host;
  // The body's own size is its length; only a head that says "unknown" goes chunked.
  if (head.content_length) head.content_length = req.body.size();

  // Head and body leave in one write, so a small request is one frame on the wire.
  auto written = http::writeRequestHead(head);
  if (!written) {
    stream->close();
    co_return written.error().wrap("write request");
  }
  std::string wire = std::move(*written);
  if (head.content_length) {
    wire.append(req.body);
  } else {
    http::appendChunk(wire, req.body);
    wire.append(http::kLastChunk);
  }
  req.body = {};
  auto w = co_await stream->write(asio::buffer(wire));
  if (!w) {
    stream->close();
    co_return w.error().wrap("write request");
  }

  auto ex = std::make_unique<Exchange>(stream, head.method.empty() ? "GET" : head.method);
  auto h = co_await readHead(*ex);
  if (!h) {
    stream->close();
    co_return h.error().wrap("read response");
  }

  http::Response resp;
  const http::ResponseHead& rh = ex->reader.head();
  resp.status_code = rh.status_code;
  resp.status = rh.status;
  resp.headers = rh.headers;
  if (rh.status_code == 101) {
    resp.body = std::make_unique<upgradeBody>(std::move(ex));
  } else {
    resp.body = std::make_unique<streamBody>(std::move(ex));
  }
  co_return resp;
}

}  // namespace corvane::tunnel
