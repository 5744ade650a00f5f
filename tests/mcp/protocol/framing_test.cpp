/*
 * Checks LineFramer, which cuts a byte stream fed in arbitrary chunks into lines no longer than a
 * cap. An over-long line is reported once through a separate callback and is not passed on as a
 * line. The frame helper feeds all chunks and then calls finish, which is where an unterminated
 * last line comes out. Each case must give the same lines whether fed whole, split in two, or one
 * byte at a time.
 */
#include "mcp/protocol/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::mcp {
namespace {

// Lines as seen, with "<oversized>" standing for a dropped line.
std::vector<std::string> frame(const std::vector<std::string>& chunks, std::size_t cap) {
  LineFramer f(cap);
  std::vector<std::string> got;
  auto on_line = [&](std::string_view l) { got.emplace_back(l); };
  // Each oversized report appends a marker, so the test also checks where it falls among the real
  // lines.
  for (const auto& c : chunks) f.feed(c, on_line, [&] { got.emplace_back("<oversized>"); });
  f.finish(on_line);
  return got;
}

struct Case {
  const char* name;
  std::string input;
  std::size_t cap;
  std::vector<std::string> want;
};

TEST(LineFramer, SplitsAtEveryOffset) {
  const std::vector<Case> cases = {
      {"lines", "a\nbb\nccc\n", 8, {"a", "bb", "ccc"}},
      {"crlf and blank lines", "a\r\n\r\n  \nb\n", 8, {"a", "b"}},
      {"last line without line feed", "a\nlast", 8, {"a", "last"}},
      {"line at the cap", "12345678\nx\n", 8, {"12345678", "x"}},
      {"line over the cap", "123456789\nx\n", 8, {"<oversized>", "x"}},
      {"unterminated line over the cap", "x\n123456789012", 8, {"x", "<oversized>"}},
      {"two long lines", "123456789\n123456789\nok\n", 8, {"<oversized>", "<oversized>", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame({c.input}, c.cap), c.want);
    // i runs up to input.size() inclusive, so both splits with an empty half are tried too.
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frame({c.input.substr(0, i), c.input.substr(i)}, c.cap), c.want);
    }
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(frame(bytes, c.cap), c.want);
  }
}

TEST(LineFramer, HugeLineIsNeverBuffered) {
  LineFramer f(1 << 10);
  int oversized = 0;
  std::vector<std::string> lines;
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 64; ++i) {
    f.feed(
        chunk, [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++oversized; });
    // 64 chunks of 64 KiB make one 4 MiB line, yet no more than the 1 KiB cap may be held at any
    // point.
    EXPECT_LE(f.buffered(), 1u << 10);
  }
  f.feed(
      "\n{}\n", [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++oversized; });
  // There is one report for the whole 4 MiB line, not one per chunk, and the line after its line
  // feed still comes through intact.
  EXPECT_EQ(oversized, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace corvane::mcp
