// The harness itself, on /bin/sh: every end-to-end suite trusts it to pass input, keep the
// streams apart, report statuses and never hang.

#include "e2e/run.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e/log_messages.hpp"

namespace corvane::e2e {
namespace {

Options sh(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  Options o;
  o.binary = "/bin/sh";
  o.timeout = timeout;
  return o;
}

TEST(Harness, PassesInputEnvironmentAndDirectory) {
  TempDir tmp;
  Options o = sh();
  o.cwd = tmp.path();
  // More than a pipe buffer each way, so a harness that writes before it reads would stall.
  std::string big(1 << 20, 'x');
  auto r = run({"-c", "cat; echo \"$A|$HOME|$(pwd)\" >&2; exit 3"}, {{"A", "1"}}, big, o);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "1||" + tmp.path() + "\n");
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(Harness, StdinFromFile) {
  TempDir tmp;
  writeFile(tmp / "in", "from file");
  Options o = sh();
  o.stdin_path = tmp / "in";
  EXPECT_EQ(run({"-c", "cat"}, {}, {}, o).out, "from file");
}

TEST(Harness, HangIsKilledAndFails) {
  RunResult r;
  // The grandchild keeps the output pipe open; the whole group must go.
  EXPECT_NONFATAL_FAILURE(
      r = run({"-c", "sleep 100 & sleep 100"}, {}, {}, sh(std::chrono::milliseconds(300))),
      "still running");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, 128 + SIGKILL);
}

TEST(Harness, LongRunningProcessCanBeWatchedAndSignalled) {
  Process p({"-c", "trap 'echo bye; exit 0' INT; echo ready; while :; do sleep 0.05; done"}, {}, {},
            sh(), true);
  ASSERT_TRUE(p.waitFor("ready\n", std::chrono::seconds(10)));
  p.signal(SIGINT);
  auto r = p.wait();
  EXPECT_EQ(r.out, "ready\nbye\n");
  EXPECT_EQ(r.code, 0);
}

// Tests compare what corvane logs without the prefix that changes with the clock and the source;
// whatever is not a whole prefixed line must stay visible to them.
TEST(LogMessages, StripsTheLoggerPrefixFromWholeLinesOnly) {
  struct Case {
    std::string name, err;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"two lines",
       "2026/12/16 09:01:27 stdio.cpp:42: zeq: dialing\n2026/12/16 09:01:28 broker.cpp:7: zeq: "
       "up\n",
       {"zeq: dialing", "zeq: up"}},
      {"a continuation line and a stray write",
       "2026/12/16 09:01:27 stdio_server.cpp:3: zeq: a\n  b\nstray\n",
       {"zeq: a", "  b", "stray"}},
      {"a prefix not at the start",
       "x 2026/12/16 09:01:27 stdio.cpp:1: y\n",
       {"x 2026/12/16 09:01:27 stdio.cpp:1: y"}},
      {"an unterminated last line",
       "2026/12/16 09:01:27 stdio.cpp:42: zeq: a\n2026/12/16 09:0",
       {"zeq: a", "2026/12/16 09:0"}},
      {"an unterminated whole line keeps its prefix",
       "2026/12/16 09:01:27 stdio.cpp:42: zeq: a",
       {"2026/12/16 09:01:27 stdio.cpp:42: zeq: a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logMessages(c.err), c.want);
  }
}

}  // namespace
}  // namespace corvane::e2e
