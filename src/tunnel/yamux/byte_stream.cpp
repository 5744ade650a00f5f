#include "tunnel/yamux/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

namespace corvane::tunnel::yamux {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A socket takes a gather list as one writev.
template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket s) : s_(std::move(s)) {}
  asio::any_io_executor executor() override { return s_.get_executor(); }
  asio::awaitable<IoOutcome> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kNoThrow);
    co_return IoOutcome{ec, n};
  }
  asio::awaitable<IoOutcome> write(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, kNoThrow);
    co_return IoOutcome{ec, n};
  }
  void close() override {
    boost::system::error_code ignored;
    s_.shutdown(Socket::shutdown_both, ignored);
    s_.close(ignored);
  }

 private:
  Socket s_;
};

// TLS writes one record sequence per buffer, so a header on its own would cost a record and
// a send of its own; the batch is joined first to fill whole records.
class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(TlsSocket s) : s_(std::move(s)) {}
  asio::any_io_executor executor() override { return s_.get_executor(); }
  asio::awaitable<IoOutcome> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kNoThrow);
    co_return IoOutcome{ec, n};
  }
  asio::awaitable<IoOutcome> write(std::span<const asio::const_buffer> bufs) override {
    std::size_t total = asio::buffer_size(bufs);
    staging_.resize(total);
    std::byte* p = staging_.data();
    for (const auto& b : bufs) {
      std::memcpy(p, b.data(), b.size());
      p += b.size();
    }
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(staging_), kNoThrow);
    co_return IoOutcome{ec, n};
  }
  void close() override {
    // No close_notify: the session is over either way, and waiting on a peer that may be
    // gone would only delay it.
    boost::system::error_code ignored;
    s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s_.lowest_layer().close(ignored);
  }

 private:
  TlsSocket s_;
  std::vector<std::byte> staging_;
};

}  // namespace

std::unique_ptr<ByteStream> makeByteStream(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}
std::unique_ptr<ByteStream> makeByteStream(TlsSocket stream) {
  return std::make_unique<TlsStream>(std::move(stream));
}
std::unique_ptr<ByteStream> makeByteStream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

}  // namespace corvane::tunnel::yamux
