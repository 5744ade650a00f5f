/*
 * Converts a yamux Header to its 12 wire bytes and back, with every multi-byte field big-endian
 * through the put/get helpers. decode fills in all the header fields even when it rejects the
 * bytes. It checks the version before the type, so a header with both wrong reports only
 * badVersion.
 */
#include "tunnel/yamux/frame.hpp"

namespace corvane::tunnel::yamux {
namespace {

// The most significant byte goes first: 0x0102 is written as 0x01 then 0x02.
void put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void put32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}
std::uint16_t get16(const std::byte* p) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                    std::to_integer<unsigned>(p[1]));
}
std::uint32_t get32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) |
         (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

}  // namespace

void encode(const Header& h, std::span<std::byte, kHeaderSize> out) {
  std::byte* p = out.data();
  p[0] = std::byte(h.version);
  p[1] = std::byte(static_cast<std::uint8_t>(h.type));
  put16(p + 2, h.flags);
  put32(p + 4, h.stream_id);
  put32(p + 8, h.length);
}

std::string_view describe(DecodeError e) {
  switch (e) {
    case DecodeError::badVersion:
      return "invalid protocol version";
    case DecodeError::badType:
      return "invalid frame type";
  }
  // Reached only for a DecodeError outside its two enumerators.
  return "invalid frame";
}

Decoded decode(std::span<const std::byte, kHeaderSize> in) {
  const std::byte* p = in.data();
  Decoded d;
  d.header.version = std::to_integer<std::uint8_t>(p[0]);
  auto type = std::to_integer<std::uint8_t>(p[1]);
  // An out-of-range type is stored as it came, so callers check error before they use type.
  d.header.type = static_cast<FrameType>(type);
  d.header.flags = get16(p + 2);
  d.header.stream_id = get32(p + 4);
  d.header.length = get32(p + 8);
  if (d.header.version != kProtoVersion) {
    d.error = DecodeError::badVersion;
  } else if (type >= kFrameTypeCount) {
    d.error = DecodeError::badType;
  }
  return d;
}

}  // namespace corvane::tunnel::yamux
