#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::text {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"it's", R"("it's")"},
      // Printable non-ASCII is kept as it is.
      {"héllo 世界 😀", R"("héllo 世界 😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is a printable symbol
      // Bytes that are not UTF-8 are shown one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      // Not printable: C1 controls, other spaces, format characters, private use, unassigned.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(Quote, AppendsToExistingText) {
  std::string out = "unknown subcommand ";
  appendQuoted(out, "x y");
  EXPECT_EQ(out, "unknown subcommand \"x y\"");
}

TEST(IsPrint, CategoryBoundaries) {
  struct Case {
    char32_t r;
    bool want;
  };
  const Case cases[] = {
      {U' ', true},      {U'~', true},    {0x7F, false},   {0xA0, false},  // NBSP
      {0xA1, true},      {0xAD, false},                                    // soft hyphen
      {0x0300, true},                                                      // combining mark
      {0x0378, false},                                                     // unassigned
      {0x3000, false},                                                     // ideographic space
      {0xFFFD, true},    {0xFFFF, false}, {0x1F600, true}, {0xE0001, false},
      {0x10FFFF, false}, {0x20000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrint(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

}  // namespace
}  // namespace corvane::text
