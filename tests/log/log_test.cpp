#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace corvane::log
