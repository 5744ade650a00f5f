#pragma once
// TLS over a TCP socket with OpenSSL working on memory buffers, so that the socket is read and
// written in large chunks: one receive brings in many records and one send carries a whole
// batch of frames. Asio's ssl::stream moves one record per system call, which on a busy tunnel
// costs more than the encryption itself.

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "tunnel/yamux/byte_stream.hpp"

namespace corvane::tunnel::yamux {

class TlsClientStream final : public ByteStream {
 public:
  // `ctx` is only referenced (OpenSSL counts it); per-connection settings such as SNI and the
  // expected peer name go on `ssl()` before `handshake()`.
  TlsClientStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsClientStream() override;

  SSL* ssl() { return ssl_; }
  boost::asio::awaitable<boost::system::error_code> handshake();

  boost::asio::any_io_executor executor() override { return socket_.get_executor(); }
  boost::asio::awaitable<IoOutcome> readSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoOutcome> write(std::span<const boost::asio::const_buffer> bufs) override;
  void close() override;

 private:
  boost::system::error_code sslError(int ret);
  boost::asio::awaitable<boost::system::error_code> fill();   // socket -> OpenSSL
  boost::asio::awaitable<boost::system::error_code> flush();  // wbio -> socket
  bool sslWrite(const void* p, std::size_t n);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Left uninitialised: an idle connection keeps only the pages its receives have touched.
  std::unique_ptr<unsigned char[]> in_;
  std::vector<unsigned char> stage_;
  // Records written by OpenSSL and not yet handed to the socket; the batch being sent.
  std::vector<unsigned char> out_, sending_;
};

}  // namespace corvane::tunnel::yamux
