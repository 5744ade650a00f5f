#include "tunnel/yamux/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <tuple>

namespace corvane::tunnel::yamux {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One receive takes up to this much; several records are then decrypted without a system
// call. Not larger: the kernel's copy into this buffer, and OpenSSL's out of it, stay in the
// cache (a 256 KiB chunk cost a quarter more CPU per byte received).
constexpr std::size_t kInChunk = 64 * 1024;
// A TLS record's worth of plaintext: pieces smaller than this are joined before encryption so
// a 12-byte frame header never costs a record of its own.
constexpr std::size_t kRecord = 16 * 1024;

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Encrypted output goes straight into the stream's own buffer: a memory BIO would zero and
// copy every record into its buffer and then copy it out again on its way to the socket.
int sinkWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  auto* out = static_cast<std::vector<unsigned char>*>(BIO_get_data(bio));
  // Inserted as unsigned chars, the element type, so that it is one memcpy: chars would be
  // converted one by one.
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  out->insert(out->end(), p, p + len);
  *written = len;
  return 1;
}

long sinkCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  // Flushing is the writer's business; every other request is unsupported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* sinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane sink");
    BIO_meth_set_write_ex(m, sinkWrite);
    BIO_meth_set_ctrl(m, sinkCtrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsClientStream::TlsClientStream(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), in_(new unsigned char[kInChunk]) {
  ssl_ = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(sinkMethod());
  BIO_set_data(wbio, &out_);
  BIO_set_init(wbio, 1);
  BIO_set_mem_eof_return(rbio, -1);  // "no data yet", not end of stream
  SSL_set_bio(ssl_, rbio, wbio);     // the SSL object owns both now
  SSL_set_connect_state(ssl_);
  stage_.reserve(kRecord);
  // Receives and sends are tried at once first; waiting is always asynchronous.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsClientStream::~TlsClientStream() { SSL_free(ssl_); }

boost::system::error_code TlsClientStream::sslError(int ret) {
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  return asio::ssl::error::stream_truncated;
}

asio::awaitable<boost::system::error_code> TlsClientStream::fill() {
  // Records already waiting are taken without a round through the reactor.
  auto into = asio::buffer(in_.get(), kInChunk);
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(into, ec);
  while (wouldBlock(ec)) {
    // Readiness, not a read, is awaited: the read was just tried, and a second attempt before
    // anything arrives would be a system call for nothing.
    std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (!ec) n = socket_.read_some(into, ec);
  }
  if (ec) co_return ec;
  // OpenSSL reads the records straight from our buffer: it only asks for more once the last
  // view is used up (keeping a partial record itself), so the next receive may reuse it.
  BIO* view = BIO_new_mem_buf(in_.get(), static_cast<int>(n));
  BIO_set_mem_eof_return(view, -1);
  SSL_set0_rbio(ssl_, view);
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> TlsClientStream::flush() {
  // Sent from a buffer of its own: a read may add to `out_` (a key update answer, say) while
  // the socket is still sending. Both keep their capacity, so a busy stream stops allocating.
  while (!out_.empty()) {
    sending_.swap(out_);
    out_.clear();
    // A socket with room takes the batch at once; the reactor only waits for the rest.
    boost::system::error_code ec;
    std::size_t sent = socket_.write_some(asio::buffer(sending_), ec);
    if (wouldBlock(ec)) ec = {}, sent = 0;
    if (!ec && sent < sending_.size()) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket_, asio::buffer(sending_) + sent, kNoThrow);
    }
    sending_.clear();
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> TlsClientStream::handshake() {
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    if (auto ec = co_await flush()) co_return ec;
    if (r == 1) co_return boost::system::error_code{};
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (auto ec = co_await fill()) co_return ec;
    } else if (err != SSL_ERROR_WANT_WRITE) {
      co_return sslError(r);
    }
  }
}

asio::awaitable<IoOutcome> TlsClientStream::readSome(asio::mutable_buffer buf) {
  auto* p = static_cast<unsigned char*>(buf.data());
  std::size_t got = 0;
  for (;;) {
    // Decrypt as many buffered records as fit before going back to the socket.
    while (got < buf.size()) {
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_, p + got, buf.size() - got, &n);
      if (r == 1) {
        got += n;
        continue;
      }
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ) break;
      if (got > 0) co_return IoOutcome{{}, got};
      co_return IoOutcome{sslError(0), 0};
    }
    // Anything the read made OpenSSL send (a key update answer) waits in `out_` for the
    // next write, at the latest the next keep-alive ping: only the writer touches the socket's
    // sending side, so two sends never interleave.
    if (got > 0) co_return IoOutcome{{}, got};
    if (auto ec = co_await fill()) co_return IoOutcome{ec, 0};
  }
}

bool TlsClientStream::sslWrite(const void* p, std::size_t n) {
  std::size_t written = 0;
  return n == 0 || (SSL_write_ex(ssl_, p, n, &written) == 1 && written == n);
}

asio::awaitable<IoOutcome> TlsClientStream::write(std::span<const asio::const_buffer> bufs) {
  std::size_t total = 0;
  bool ok = true;
  for (const auto& b : bufs) {
    auto* p = static_cast<const unsigned char*>(b.data());
    std::size_t n = b.size();
    total += n;
    // Small pieces (frame headers, control frames) are staged up to a record; the whole
    // records of a large payload are encrypted straight from the caller's memory, and its tail
    // is staged with what follows, so that no record goes out part-empty in a busy batch.
    while (n > 0 && ok) {
      if (stage_.empty() && n >= kRecord) {
        std::size_t whole = n - n % kRecord;
        ok = sslWrite(p, whole);
        p += whole;
        n -= whole;
      } else {
        std::size_t k = std::min(n, kRecord - stage_.size());
        stage_.insert(stage_.end(), p, p + k);
        p += k;
        n -= k;
        if (stage_.size() == kRecord) {
          ok = sslWrite(stage_.data(), stage_.size());
          stage_.clear();
        }
      }
    }
  }
  if (ok && !stage_.empty()) ok = sslWrite(stage_.data(), stage_.size());
  stage_.clear();
  if (!ok) {
    co_return IoOutcome{sslError(0), 0};
  }
  auto ec = co_await flush();
  co_return IoOutcome{ec, ec ? 0 : total};
}

void TlsClientStream::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace corvane::tunnel::yamux
