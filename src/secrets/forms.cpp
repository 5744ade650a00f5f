/*
 * Produces each spelling of a secret that is to be fingerprinted: raw, JSON-escaped once and twice
 * in two styles, percent-encoded in both hex cases, and Base64 cores in both alphabets at three
 * offsets. The add lambda in formsOf drops forms shorter than kMinMasked and exact repeats. An
 * encoder that changes nothing therefore adds no second entry.
 */
#include "secrets/forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "json/write.hpp"
#include "secrets/fingerprint.hpp"

namespace corvane::secrets {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Our own writer's escapes (<, > and & too), without the quotes.
std::string ourJson(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  // The writer wraps its output in quotes; substr drops the first and last byte.
  return out.substr(1, out.size() - 2);
}

// What most writers do: only the quote, the backslash and the controls.
std::string minimalJson(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string percent(std::string_view s, bool upper) {
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  constexpr std::string_view kLower = "0123456789abcdef";
  const std::string_view digits = upper ? kUpper : kLower;
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string base64Core(std::string_view value, int offset, bool url) {
  const std::string_view alphabet = url ? kUrl : kStandard;
  std::string bytes(static_cast<std::size_t>(offset), '\0');
  bytes += value;
  // Digit k holds bits [6k, 6k+6) of the bytes; the value holds bits [8·offset, 8·size).
  const std::size_t first = (8 * static_cast<std::size_t>(offset) + 5) / 6;
  // end rounds down, so a digit needing bits past the last byte is dropped. Example: offset 1 and
  // a 3-byte value give 4 bytes. first = 13/6 = 2 and end = 32/6 = 5, so digits 2, 3 and 4 are
  // kept. Digit 1 would share bits with the padding byte.
  const std::size_t end = 8 * bytes.size() / 6;
  std::string out;
  out.reserve(end - first);
  for (std::size_t k = first; k < end; ++k) {
    const std::size_t bit = 6 * k;
    const std::size_t byte = bit / 8;
    // Two bytes form a 16-bit window so a digit straddling a byte boundary is read whole. The
    // shift 10 - bit%8 brings its six bits to the bottom.
    std::uint32_t two = static_cast<unsigned char>(bytes[byte]) << 8;
    if (byte + 1 < bytes.size()) two |= static_cast<unsigned char>(bytes[byte + 1]);
    out += alphabet[(two >> (10 - bit % 8)) & 63];
  }
  return out;
}

std::vector<std::string> formsOf(std::string_view value) {
  std::vector<std::string> forms;
  const auto add = [&](std::string form) {
    if (form.size() < kMinMasked) return;
    if (std::find(forms.begin(), forms.end(), form) != forms.end()) return;
    forms.push_back(std::move(form));
  };
  // The raw value goes first. Each twice-escaped form escapes the once-escaped output of its own
  // style.
  add(std::string(value));
  const std::string ours = ourJson(value);
  const std::string minimal = minimalJson(value);
  add(ours);
  add(minimal);
  add(ourJson(ours));
  add(minimalJson(minimal));
  add(percent(value, true));
  add(percent(value, false));
  for (int offset = 0; offset < 3; ++offset) {
    add(base64Core(value, offset, false));
    add(base64Core(value, offset, true));
  }
  return forms;
}

}  // namespace corvane::secrets
