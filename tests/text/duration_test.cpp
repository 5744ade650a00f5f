#include "text/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace corvane::text {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {64s, "1m4s"},
      {128s, "2m8s"},
      {5min, "5m0s"},
      {90s + 500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {25h + 30min, "25h30m0s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace corvane::text
