/*
 * Quotes text for messages. appendQuoted copies runs of ASCII other than quotes and backslashes
 * directly, then decodes one rune at a time. It escapes invalid bytes, quotes, backslashes and any
 * rune isPrint rejects, and isPrint looks code points above ASCII up in the kPrintable range
 * table.
 */
#include "text/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/utf8.hpp"

namespace corvane::text {
namespace {

struct Range {
  std::uint32_t first, last;
};

// Must be sorted and non-overlapping, because isPrint's binary search depends on it.
constexpr Range kPrintable[] = {
#include "text/printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The first range whose last code point is not below r; r is printable if it starts there.
  const auto* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](const Range& range, char32_t v) { return range.last < v; });
  // With ranges {10,20} and {30,40}, r = 25 finds {30,40}, and since 30 > 25, 25 is not printable.
  return it != std::end(kPrintable) && it->first <= r;
}

void appendQuoted(std::string& out, std::string_view s) {
  // Reserves only the unescaped size plus both quotes; escapes make out grow further as needed.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && isPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const Rune r = decodeRune(s, i);
    // An invalid byte becomes \x and its value, so 0xff is written as \xff.
    if (!r.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.value));
    } else if (isPrint(r.value)) {
      out.append(s.data() + i, static_cast<std::size_t>(r.size));
    } else {
      switch (r.value) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // Other ASCII controls and DEL take two digits, rejected runes below U+10000 take four,
          // and the rest take eight.
          if (r.value < 0x80) {
            out.append("\\x");
            appendHex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out.append("\\u");
            appendHex(out, r.value, 4);
          } else {
            out.append("\\U");
            appendHex(out, r.value, 8);
          }
      }
    }
    i += static_cast<std::size_t>(r.size);
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace corvane::text
