#include "log/line_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::log {
namespace {

std::string drain(LineQueue& q, std::size_t step) {
  std::string out;
  while (!q.empty()) {
    const std::string_view chunk = q.front().substr(0, step);
    out += chunk;
    q.consumed(chunk.size());
  }
  return out;
}

TEST(LineQueue, DropsWhatDoesNotFitAndReportsItOnceThereIsRoom) {
  LineQueue q(10);
  EXPECT_TRUE(q.push("aaaa\n"));
  EXPECT_TRUE(q.push("bbbb\n"));
  EXPECT_FALSE(q.push("c\n"));
  EXPECT_FALSE(q.push("d\n"));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.bytes(), 10u);
  // No room for the report yet: the count stands.
  EXPECT_FALSE(q.reportDrops("2 lost\n"));
  EXPECT_EQ(q.dropped(), 2u);
  // Written in pieces, as a pipe takes them.
  EXPECT_EQ(drain(q, 3), "aaaa\nbbbb\n");
  // Room again, but the report goes first: a later line would hide the gap.
  EXPECT_FALSE(q.push("e\n"));
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_TRUE(q.reportDrops("3 lost\n"));
  EXPECT_EQ(q.dropped(), 0u);
  EXPECT_TRUE(q.push("f\n"));
  EXPECT_EQ(drain(q, 100), "3 lost\nf\n");
}

TEST(LineQueue, KeepsADiagnosticWhateverTheBound) {
  LineQueue q(4);
  EXPECT_TRUE(q.push("abc\n"));
  EXPECT_FALSE(q.push("d\n"));
  EXPECT_TRUE(q.reportDrops("1 lost\n", true));
  q.pushAlways("die\n");
  EXPECT_EQ(drain(q, 2), "abc\n1 lost\ndie\n");
}

TEST(LineQueue, ClearForgetsAPartlyWrittenLine) {
  LineQueue q(100);
  q.push("abcdef\n");
  q.consumed(2);
  EXPECT_EQ(q.front(), "cdef\n");
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  q.push("g\n");
  EXPECT_EQ(q.front(), "g\n");
}

}  // namespace
}  // namespace corvane::log
