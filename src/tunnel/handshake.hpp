#pragma once
// Dialling the broker: TCP (TLS for https), the HTTP/1.1 upgrade exchange that names the
// tunnel role and the device, then a yamux client session on the same connection.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/headers.hpp"
#include "tunnel/yamux/byte_stream.hpp"
#include "tunnel/yamux/config.hpp"
#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel {

// The side of the tunnel; the program is always "device".
using Role = std::string;

using SessionPtr = std::shared_ptr<yamux::Session>;

struct DialConfig {
  std::string BrokerURL;  // http or https; only scheme and host (with port) are used
  std::string Path;       // upgrade request target; "/tunnel" when empty
  // Used for https only; never changed. Without one: system roots, no client certificate.
  std::shared_ptr<boost::asio::ssl::context> TLSConfig;
  tunnel::Role Role;
  http::Headers Headers;  // extra headers of the upgrade request
  // Bounds the connect and, for https, the TLS handshake together; then, separately, the
  // upgrade exchange. 30 s when zero or below.
  std::chrono::milliseconds HandshakeTimeout{0};
  std::optional<yamux::Config> YamuxConfig;  // defaultYamuxConfig() when absent
};

enum class DialErrc {
  handshakeFailed = 1,  // the broker did not accept the upgrade: "tunnel: handshake failed"
};

// Every failure of the upgrade exchange carries this cause: `err.is(ErrHandshakeFailed)`.
inline constexpr DialErrc ErrHandshakeFailed = DialErrc::handshakeFailed;

const boost::system::error_category& dialCategory();

inline boost::system::error_code make_error_code(DialErrc e) {
  return {static_cast<int>(e), dialCategory()};
}

// The multiplexer settings the broker expects; a fresh record on every call.
yamux::Config defaultYamuxConfig();

// Connects, upgrades and starts the session, or fails with no session. `ctx` (may be null)
// bounds only a plain-http connect.
boost::asio::awaitable<Result<SessionPtr>> Dial(ContextPtr ctx, DialConfig cfg);

// ---- The upgrade exchange, in pieces that can be tested alone ----

// The complete upgrade request as it goes on the wire.
std::string handshakeRequest(std::string_view host, std::string_view path, const Role& role,
                             const http::Headers& headers);

boost::asio::awaitable<Result<void>> writeHandshakeRequest(yamux::ByteStream& conn,
                                                           std::string_view host,
                                                           std::string_view path, const Role& role,
                                                           const http::Headers& headers);

// The 4,096-byte buffered reader the answer is read through. Bytes it holds past the answer
// belong to the session.
class HandshakeReader {
 public:
  explicit HandshakeReader(yamux::ByteStream& conn) : conn_(conn) {}
  // Up to and including the next line feed (or a read error).
  boost::asio::awaitable<Result<void>> readLine(std::string& line, std::size_t limit);
  // Reads more from the connection once every buffered byte is consumed.
  boost::asio::awaitable<Result<void>> fill();
  std::span<const std::byte> buffered() const {
    return std::span<const std::byte>(buf_.data() + pos_, end_ - pos_);
  }
  void consume(std::size_t n) { pos_ += n; }

 private:
  yamux::ByteStream& conn_;
  std::array<std::byte, 4096> buf_{};
  std::size_t pos_ = 0, end_ = 0;
};

boost::asio::awaitable<Result<void>> readHandshakeResponse(HandshakeReader& reader);

// The connection itself, or, when the reader still holds bytes, a `drainConn` that returns
// those first.
std::unique_ptr<yamux::ByteStream> drainedConn(std::unique_ptr<yamux::ByteStream> conn,
                                               const HandshakeReader& reader);

// Accepts and drops every line: the multiplexer's diagnostics.
void nilWriter(std::string_view);

}  // namespace corvane::tunnel

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::DialErrc> : std::true_type {};
