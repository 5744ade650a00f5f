#pragma once
// UTF-8 decoding as the message quoting and the JSON writer both need it: one rune at a time,
// every byte that does not start a well-formed sequence reported on its own, so that each bad
// byte is escaped or replaced individually and the scan always moves forward.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

struct Rune {
  char32_t value;  // the code point; meaningless when !valid
  int size;        // bytes consumed, 1 to 4
  bool valid;      // false: s[i] does not start a well-formed sequence (size is 1)
};

// Decodes the rune at s[i] (i < s.size()). Overlong forms, surrogates and code points above
// U+10FFFF are not well-formed.
inline Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && (cont(1) & 0xC0) == 0x80) {
      return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (cont(1) & 0x3F)), 2, true};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3) {
      const unsigned char b1 = cont(1);
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 >= lo && b1 <= hi && (cont(2) & 0xC0) == 0x80) {
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (cont(2) & 0x3F)),
                3, true};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4) {
      const unsigned char b1 = cont(1);
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 >= lo && b1 <= hi && (cont(2) & 0xC0) == 0x80 && (cont(3) & 0xC0) == 0x80) {
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                      ((cont(2) & 0x3F) << 6) | (cont(3) & 0x3F)),
                4, true};
      }
    }
  }
  return {0xFFFD, 1, false};
}

// Appends the UTF-8 encoding of a code point (no validation beyond the range).
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace corvane::text
