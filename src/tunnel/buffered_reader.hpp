#pragma once
// The read buffer in front of a connection while the broker's answer is read: the upgrade
// answer on the broker connection, a CONNECT answer on a tunnel stream. The peer may send what
// follows the answer in the same segment (multiplexer frames, a sandbox's greeting), so the
// bytes left in the buffer belong to whoever reads the connection next; the drained streams
// (`drainedConn`, `DrainedReadWriteCloser`) hand them out before anything read later.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <functional>
#include <span>

#include "error/error.hpp"
#include "tunnel/copy.hpp"
#include "tunnel/yamux/byte_stream.hpp"

namespace corvane::tunnel {

class BufferedReader {
 public:
  static constexpr std::size_t kSize = 4096;

  // Reads from the broker connection, which must outlive the reader.
  explicit BufferedReader(yamux::ByteStream& conn);
  // Reads from a tunnel stream.
  explicit BufferedReader(ReadWriteCloserPtr src);

  // Reads more from the connection once every buffered byte is consumed; the end of the stream
  // is asio's eof ("EOF").
  boost::asio::awaitable<Result<void>> fill();

  // Bytes read from the connection and not handed out yet.
  std::span<const std::byte> buffered() const {
    return std::span<const std::byte>(buf_.data() + pos_, end_ - pos_);
  }
  void consume(std::size_t n) { pos_ += n; }

  // Copies as many buffered bytes as fit into `buf` and consumes them; never reads.
  std::size_t take(boost::asio::mutable_buffer buf);

 private:
  std::function<boost::asio::awaitable<Result<std::size_t>>(boost::asio::mutable_buffer)> read_;
  std::array<std::byte, kSize> buf_{};
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace corvane::tunnel
