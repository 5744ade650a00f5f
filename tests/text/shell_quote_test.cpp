#include "text/shell_quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvane::text {
namespace {

// What a real shell makes of `line`: each word it ends up with, NUL-terminated.
std::string shellWords(const std::string& line) {
  const std::string cmd = "printf '%s\\0' " + line;
  std::string script = "sh -c " + shellQuoteAlways(cmd);
  std::FILE* p = ::popen(script.c_str(), "r");
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ShellQuote, EveryWordComesBackWhole) {
  const std::vector<std::string> words = {
      "plain",   "",    "my dir", "it's",     "\"dq\"", "$HOME",       "`id`",   "$(id)",
      "a\nb",    "-rf", "--",     "*",        "a;b|c&", "back\\slash", "\t tab", "\x01\x7f\xff",
      "trail\n", "''",  "~user",  "#comment", "x=1",    "!bang",       "{a,b}",  "a'b'c",
  };
  for (const auto& w : words) {
    EXPECT_EQ(shellWords(shellQuote(w)), w + '\0') << shellQuote(w);
    EXPECT_EQ(shellWords(shellQuoteAlways(w)), w + '\0') << shellQuoteAlways(w);
  }
  std::string all;
  for (const auto& w : words) all += w + '\0';
  EXPECT_EQ(shellWords(shellJoin(words)), all);
}

TEST(ShellQuote, SafeWordsStayBare) {
  EXPECT_EQ(shellQuote("/workspace/a-b_c.txt"), "/workspace/a-b_c.txt");
  EXPECT_EQ(shellQuote("-n"), "'-n'");
  EXPECT_EQ(shellQuote(""), "''");
}

}  // namespace
}  // namespace corvane::text
