// Fuzz target: any bytes as a peer's text on its way to a terminal or a log line, through
// text::appendEscaped. The first byte picks the line-break mode and a limit; the rest is the
// text. Properties: the output holds no control character (C0 but kept line feeds and tabs,
// DEL, C1), no bidirectional control and no byte that is not UTF-8; it stays within the limit;
// it stops between runes, at a point from which escaping the rest gives the same whole; and
// text without anything to escape comes out unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "text/escape.hpp"
#include "text/utf8.hpp"

namespace {

using corvane::text::LineBreaks;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inert(char32_t r, LineBreaks breaks) {
  if (r == '\n' || r == '\t') return breaks == LineBreaks::keep;
  return !(r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
           (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069));
}

}  // namespace

int corvane::fuzz::fuzzOneTextEscape(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const LineBreaks breaks = (data[0] & 1) != 0 ? LineBreaks::keep : LineBreaks::escape;
  const std::size_t limit = (data[0] & 2) != 0 ? data[0] >> 2 : std::string::npos;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string out;
  const std::size_t taken = text::appendEscaped(out, in, breaks, limit);
  check(taken <= in.size());
  check(out.size() <= limit);
  bool unchanged = true;
  for (std::size_t i = 0; i < out.size();) {
    const text::Rune r = text::decodeRune(out, i);
    check(r.valid && inert(r.value, breaks));
    i += static_cast<std::size_t>(r.size);
  }
  for (std::size_t i = 0; i < in.size();) {
    const text::Rune r = text::decodeRune(in, i);
    unchanged = unchanged && r.valid && inert(r.value, breaks);
    i += static_cast<std::size_t>(r.size);
  }

  const std::string whole = text::escapeControls(in, breaks);
  if (taken == in.size()) check(out == whole);
  // Cut between runes: the rest escapes to the rest of the whole.
  std::string head;
  text::appendEscaped(head, in.substr(0, taken), breaks);
  check(head == out);
  check(head + text::escapeControls(in.substr(taken), breaks) == whole);
  if (unchanged) check(whole == in);
  return 0;
}
