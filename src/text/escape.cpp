#include "text/escape.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace corvane::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The Arabic letter mark, LRM and RLM, the embeddings and overrides U+202A–U+202E, and the
// isolates U+2066–U+2069.
bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// The escape standing for the rune (or lone byte) at s[i]; empty when it is shown as it is.
std::string escapeFor(const Rune& r, unsigned char byte, LineBreaks breaks) {
  if (!r.valid) return {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  const char32_t v = r.value;
  if (v == '\n') return breaks == LineBreaks::keep ? std::string() : std::string("\\n");
  if (v == '\t') return breaks == LineBreaks::keep ? std::string() : std::string("\\t");
  if (v == '\r') return "\\r";
  if (v < 0x20 || (v >= 0x7F && v <= 0x9F) || isBidiControl(v)) {
    std::string e = "\\u";
    // Four hex digits suffice, since every value escaped here is at most U+2069.
    for (int shift = 12; shift >= 0; shift -= 4) e.push_back(kHex[(v >> shift) & 0xF]);
    return e;
  }
  return {};
}

bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::size_t appendEscaped(std::string& out, std::string_view s, LineBreaks breaks,
                          std::size_t limit) {
  const std::size_t start = out.size();
  auto room = [&](std::size_t n) { return out.size() - start + n <= limit; };
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII, the bulk of any text, goes across in runs.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      // Copies as much of the run as still fits; if the run is cut short, the function returns
      // where the copy stopped.
      const std::size_t take = std::min(run - i, limit - (out.size() - start));
      out.append(s.data() + i, take);
      i += take;
      if (i < run) return i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    const std::string e = escapeFor(r, static_cast<unsigned char>(s[i]), breaks);
    const std::size_t size = static_cast<std::size_t>(r.size);
    // A rune or its escape goes in whole or not at all.
    if (!room(e.empty() ? size : e.size())) return i;
    if (e.empty()) {
      out.append(s.data() + i, size);
    } else {
      out += e;
    }
    i += size;
  }
  return i;
}

std::string escapeControls(std::string_view s, LineBreaks breaks) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, breaks);
  return out;
}

}  // namespace corvane::text
