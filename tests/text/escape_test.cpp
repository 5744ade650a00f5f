#include "text/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::text {
namespace {

TEST(EscapeControls, Table) {
  struct Case {
    std::string name, in, one_line, multi_line;
  };
  const Case cases[] = {
      {"plain text and what quoting would touch", R"(a "b" \c)", R"(a "b" \c)", R"(a "b" \c)"},
      {"non-ASCII text", "héllo 世界 😀 ‍👩", "héllo 世界 😀 ‍👩",
       "héllo 世界 😀 ‍👩"},
      {"title (OSC 0)", "\x1b]0;owned\x07", R"(\u001b]0;owned\u0007)", R"(\u001b]0;owned\u0007)"},
      {"clipboard (OSC 52)", "\x1b]52;c;aGk=\x1b\\", R"(\u001b]52;c;aGk=\u001b\)",
       R"(\u001b]52;c;aGk=\u001b\)"},
      {"line breaks and tabs", "a\nb\tc", R"(a\nb\tc)", "a\nb\tc"},
      {"carriage return overwrites a line", "ok\rFAIL", R"(ok\rFAIL)", R"(ok\rFAIL)"},
      {"NUL, backspace, DEL", std::string("\0\b\x7f", 3), R"(\u0000\u0008\u007f)",
       R"(\u0000\u0008\u007f)"},
      {"C1 CSI and NEL",
       "\xc2\x9b"
       "31m\xc2\x85",
       R"(\u009b31m\u0085)", R"(\u009b31m\u0085)"},
      {"bidirectional override and isolate",
       "a\xe2\x80\xae"
       "b\xe2\x81\xa6",
       R"(a\u202eb\u2066)", R"(a\u202eb\u2066)"},
      {"bytes that are not UTF-8, the 8-bit CSI among them",
       "\x9b"
       "1m\xff\xc3",
       R"(\x9b1m\xff\xc3)", R"(\x9b1m\xff\xc3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in, LineBreaks::escape), c.one_line) << c.name;
    EXPECT_EQ(escapeControls(c.in, LineBreaks::keep), c.multi_line) << c.name;
  }
}

// The limit never splits a rune or an escape, and says how much of the input went out.
TEST(EscapeControls, LimitStopsBetweenRunes) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
    std::size_t taken;
  } cases[] = {
      {"abcdef", 4, "abcd", 4},      {"ab\x1b", 7, "ab", 2},  // the 6-byte escape does not fit
      {"ab\x1b", 8, "ab\\u001b", 3},                          // it does
      {"a世界", 5, "a世", 4},                                 // not half a character
      {"abc", 10, "abc", 3},
  };
  for (const auto& c : cases) {
    std::string out = "> ";
    EXPECT_EQ(appendEscaped(out, c.in, LineBreaks::escape, c.limit), c.taken) << c.in;
    EXPECT_EQ(out, "> " + c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvane::text
