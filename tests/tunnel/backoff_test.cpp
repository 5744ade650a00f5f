#include "tunnel/backoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/duration.hpp"
#include "tunnel/supervisor.hpp"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;

// The settings the reconnect supervisor uses for each outage: the schedules below are the
// pauses its log lines announce.
constexpr BackoffConfig kReconnect = kReconnectBackoff;

struct Step {
  std::chrono::nanoseconds advance;  // clock movement before the call to Next
  std::string pause;                 // Next's answer as the log writes it
  int attempts;                      // Attempts after the call
};

struct Case {
  const char* name;
  BackoffConfig cfg;
  std::vector<Step> steps;
};

TEST(Backoff, Schedules) {
  const Case cases[] = {
      {"reconnect schedule doubles up to five minutes",
       kReconnect,
       {{0s, "2s", 1},
        {2s, "4s", 2},
        {4s, "8s", 3},
        {8s, "16s", 4},
        {16s, "32s", 5},
        {32s, "1m4s", 6},
        {64s, "2m8s", 7},
        {128s, "4m16s", 8},
        {256s, "5m0s", 9},
        {300s, "5m0s", 10},
        {300s, "5m0s", 11}}},
      {"pauses exactly ResetAfter apart keep counting",
       kReconnect,
       {{0s, "2s", 1}, {10min, "4s", 2}, {10min, "8s", 3}}},
      {"more than ResetAfter since the last pause starts over",
       kReconnect,
       {{0s, "2s", 1}, {2s, "4s", 2}, {10min + 1ns, "2s", 1}, {1s, "4s", 2}}},
      {"MaxAttempts gives up until ResetAfter has passed since the last pause",
       {2s, 5min, 10min, 3},
       {{0s, "2s", 1},
        {1s, "4s", 2},
        {1s, "8s", 3},
        {1s, "0s", 3},
        {9min, "0s", 3},
        {1min - 1s, "0s", 3},  // exactly ResetAfter after the third pause: still given up
        {1ns, "2s", 1},
        {1s, "4s", 2}}},
      {"ResetAfter 0 never starts over",
       {1s, 1h, 0s, 0},
       {{0s, "1s", 1}, {1000h, "2s", 2}, {1000h, "4s", 3}}},
      {"a Max below Base caps the first pause", {10s, 3s, 0s, 0}, {{0s, "3s", 1}, {0s, "3s", 2}}},
      {"fractions of a second are kept",
       {1500ms, 1min, 0s, 0},
       {{0s, "1.5s", 1}, {0s, "3s", 2}, {0s, "6s", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff::Clock::time_point now{};
    Backoff b(c.cfg, [&now] { return now; });
    EXPECT_EQ(b.Attempts(), 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      now += c.steps[i].advance;
      EXPECT_EQ(text::formatDuration(b.Next()), c.steps[i].pause) << "step " << i;
      EXPECT_EQ(b.Attempts(), c.steps[i].attempts) << "step " << i;
    }
  }
}

// Hours of failed attempts count far past the point where doubling would overflow.
TEST(Backoff, StaysAtMaxAfterManyAttempts) {
  Backoff::Clock::time_point now{};
  Backoff b(kReconnect, [&now] { return now; });
  std::chrono::nanoseconds pause{};
  for (int i = 0; i < 500; ++i) {
    now += pause;
    pause = b.Next();
    ASSERT_GT(pause.count(), 0) << "attempt " << i + 1;
    ASSERT_LE(pause, kReconnect.Max) << "attempt " << i + 1;
  }
  EXPECT_EQ(pause, 5min);
  EXPECT_EQ(b.Attempts(), 500);
}

TEST(Backoff, ResetStartsOver) {
  Backoff b({2s, 5min, 0s, 2});
  b.Next();
  b.Next();
  EXPECT_EQ(b.Next(), 0s);
  b.Reset();
  EXPECT_EQ(b.Attempts(), 0);
  EXPECT_EQ(b.Next(), 2s);
}

}  // namespace
}  // namespace corvane::tunnel
