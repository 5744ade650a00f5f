#pragma once
// The connection under a yamux session, whatever it is: plain TCP, TLS over TCP, a drained
// handshake reader in front of either, or a socket pair in tests. The session only ever needs
// "read some" and "write all of these", so the interface is just that.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace corvane::tunnel::yamux {

using IoOutcome = std::pair<boost::system::error_code, std::size_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads at least one byte (or fails); eof at the end.
  virtual boost::asio::awaitable<IoOutcome> readSome(boost::asio::mutable_buffer buf) = 0;
  // Writes every buffer, in order.
  virtual boost::asio::awaitable<IoOutcome> write(
      std::span<const boost::asio::const_buffer> bufs) = 0;
  // Closes the connection at once; pending operations fail.
  virtual void close() = 0;
};

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

std::unique_ptr<ByteStream> makeByteStream(boost::asio::ip::tcp::socket socket);
std::unique_ptr<ByteStream> makeByteStream(TlsSocket stream);
std::unique_ptr<ByteStream> makeByteStream(boost::asio::local::stream_protocol::socket socket);

}  // namespace corvane::tunnel::yamux
