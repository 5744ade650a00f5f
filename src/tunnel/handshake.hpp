#pragma once
// Dialling the broker: TCP (TLS for https), the HTTP/1.1 upgrade exchange that names the
// tunnel role and the device, then a yamux client session on the same connection.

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
#include "tunnel/buffered_reader.hpp"
#include "tunnel/yamux/byte_stream.hpp"
#include "tunnel/yamux/config.hpp"
#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel {

// The side of the tunnel; the program is always "device".
using Role = std::string;

using SessionPtr = std::shared_ptr<yamux::Session>;

struct DialConfig {
  // https, or http to a loopback host only; only scheme and host (with port) are used
  std::string BrokerURL;
  std::string Path;  // upgrade request target; "/tunnel" when empty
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

// Reads the upgrade answer through `reader`; the bytes it holds afterwards belong to the session.
boost::asio::awaitable<Result<void>> readHandshakeResponse(BufferedReader& reader);

// The connection itself, or, when the reader still holds bytes, one whose reads return those
// first. `reader` must read from `conn`.
std::unique_ptr<yamux::ByteStream> drainedConn(std::unique_ptr<yamux::ByteStream> conn,
                                               std::unique_ptr<BufferedReader> reader);

// Accepts and drops every line: the multiplexer's diagnostics.
void nilWriter(std::string_view);

}  // namespace corvane::tunnel

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::DialErrc> : std::true_type {};
