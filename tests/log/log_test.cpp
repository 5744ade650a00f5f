#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::log {
namespace {

TEST(Log, PrefixIsLocalDateTimeAndSourcePosition) {
  // 2026-03-04 05:06:07 UTC, read in a zone ten hours ahead so local time is what is printed.
  setenv("TZ", "UTC-10", 1);
  tzset();
  EXPECT_EQ(prefix(1772600767, "stdio.cpp", 42), "2026/03/04 15:06:07 stdio.cpp:42: ");
  unsetenv("TZ");
  tzset();
}

TEST(Log, LineCarriesCallerFileAndEndsWithOneLineFeed) {
  std::string got;
  setOutput([&](std::string_view s) { got += s; });
  const int line = __LINE__ + 1;
  LOG("zeq: tunnel dropped: {}", "EOF");
  LOG("already ends\n");
  resetOutput();
  EXPECT_THAT(got,
              ::testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} log_test\\.cpp:" +
                  std::to_string(line) +
                  ": zeq: tunnel dropped: EOF\n"
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} log_test\\.cpp:[0-9]+: already ends\n"));
}

// A peer's words in a message: one line whatever they hold, and no more than kMaxMessage bytes
// of it, with the rest counted.
TEST(Log, MessageIsOneEscapedLineCutAtTheBound) {
  std::vector<std::string> got;
  setOutput([&](std::string_view s) { got.emplace_back(s); });
  LOG("zeq: failed: {}", "\x1b]0;owned\x07two\nlines\n");
  const std::string page(5000, 'x');
  LOG("zeq: failed: {}", page);
  resetOutput();
  ASSERT_EQ(got.size(), 2u);
  const auto message = [](const std::string& line) {
    return line.substr(line.find(": ", line.find(".cpp:")) + 2);
  };
  EXPECT_EQ(message(got[0]), "zeq: failed: \\u001b]0;owned\\u0007two\\nlines\n");
  const std::string head = "zeq: failed: ";
  EXPECT_EQ(message(got[1]), head + page.substr(0, kMaxMessage - head.size()) + " [" +
                                 std::to_string(5000 - (kMaxMessage - head.size())) +
                                 " more bytes cut]\n");
}

}  // namespace
}  // namespace corvane::log
