#pragma once
// The yamux wire format in one place: a 12-byte header (version, type, flags, stream id,
// length, all big-endian) optionally followed by `length` bytes of payload for data frames.
// For a window update `length` is the window delta, for a ping the opaque ping id, for a
// go-away the reason code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::tunnel::yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this much credit in both directions.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
  data = 0,          // payload for a stream
  windowUpdate = 1,  // adds `length` bytes of send credit; also carries SYN/ACK/FIN/RST
  ping = 2,          // keep-alive; SYN asks, ACK answers with the same id
  goAway = 3,        // the sender accepts no more streams; `length` is the reason
};
inline constexpr std::uint8_t kFrameTypeCount = 4;

namespace flag {
inline constexpr std::uint16_t syn = 0x1;  // opens a stream / asks for a ping answer
inline constexpr std::uint16_t ack = 0x2;  // acknowledges a stream / answers a ping
inline constexpr std::uint16_t fin = 0x4;  // half-closes a stream
inline constexpr std::uint16_t rst = 0x8;  // resets a stream
}  // namespace flag

// Reason codes of a go-away frame.
enum class GoAwayCode : std::uint32_t { normal = 0, protocolError = 1, internalError = 2 };

struct Header {
  std::uint8_t version = kProtoVersion;
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

void encode(const Header& h, std::span<std::byte, kHeaderSize> out);
inline HeaderBytes encode(const Header& h) {
  HeaderBytes b;
  encode(h, b);
  return b;
}

enum class DecodeError { badVersion, badType };
std::string_view describe(DecodeError e);

// A header from its 12 bytes, or why they are not one. Nothing else about the frame (stream
// id zero, window limits) is judged here: that depends on session state.
struct Decoded {
  Header header;
  std::optional<DecodeError> error;
};
Decoded decode(std::span<const std::byte, kHeaderSize> in);

}  // namespace corvane::tunnel::yamux
