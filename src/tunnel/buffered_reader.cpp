/*
 * Gives the broker's answer reader one way to read whichever connection it fronts: each
 * constructor wraps its source in a single read function, so fill and take never check which one
 * it is. fill does one read into the whole 4096-byte buffer. take hands out only what is already
 * held.
 */
#include "tunnel/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<std::size_t>> readConn(yamux::ByteStream* conn, asio::mutable_buffer buf) {
  auto [ec, n] = co_await conn->readSome(buf);
  // A count that arrives together with an error is dropped; the caller sees only the error.
  if (ec) co_return Error(ec);
  co_return n;
}

asio::awaitable<Result<std::size_t>> readStream(ReadWriteCloserPtr src, asio::mutable_buffer buf) {
  co_return co_await src->read(buf);
}

}  // namespace

BufferedReader::BufferedReader(yamux::ByteStream& conn)
    : read_([c = &conn](asio::mutable_buffer buf) { return readConn(c, buf); }) {}

// The lambda holds its own copy of the shared pointer, so the stream lives as long as the reader.
BufferedReader::BufferedReader(ReadWriteCloserPtr src)
    : read_([s = std::move(src)](asio::mutable_buffer buf) { return readStream(s, buf); }) {}

asio::awaitable<Result<void>> BufferedReader::fill() {
  // Resetting first discards any bytes still held, so this is called only once buffered() is
  // empty; after a failed read the buffer stays empty.
  pos_ = end_ = 0;
  auto n = co_await read_(asio::buffer(buf_));
  if (!n) co_return n.error();
  end_ = *n;
  co_return Result<void>{};
}

std::size_t BufferedReader::take(asio::mutable_buffer buf) {
  auto held = buffered();
  std::size_t n = std::min(held.size(), buf.size());
  std::memcpy(buf.data(), held.data(), n);
  consume(n);
  return n;
}

}  // namespace corvane::tunnel
