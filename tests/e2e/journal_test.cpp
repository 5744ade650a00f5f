// The journal through the real binary: one line per tool call with its outcome and fields,
// two `stdio` processes appending at once, a journal that cannot be written (said once, the
// server serves on), `"journal": false`, and `corvane log` reading it, following another
// process's calls as they are made.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_pipe.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class JournalTest : public testbed::Fixture {
 protected:
  std::string journal() const { return dir_ / "journal/calls.jsonl"; }

  // The journal's lines once there are at least `n` (the writer is off the serving loop),
  // keeping `mcp`'s pipes moving meanwhile.
  std::vector<json::object> lines(std::size_t n, McpPipe* mcp = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::vector<json::object> out;
      if (exists(journal())) {
        std::string text = readFile(journal());
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
          out.push_back(json::parse(text.substr(at, nl - at)).as_object());
        }
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
      if (mcp) {
        mcp->pumpUntil([] { return false; }, 20ms);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
};

std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST_F(JournalTest, OneLinePerCallWithItsOutcome) {
  const std::string url = tb().createSandbox("sb1");
  // The testbed names a sandbox's runtime by host: its first label stands for the sandbox.
  const std::string host = url.substr(url.find("://") + 3);
  const std::string sandbox = host.substr(0, host.find('.'));
  McpPipe mcp(env_);
  mcp.initialize();
  mcp.tool("command_run", {{"sandbox_url", url}, {"command", "echo hi"}});
  mcp.tool("file_read", {{"sandbox_url", url}, {"file", "/no/such/file"}});
  mcp.tool("command_run", {{"sandbox_url", url}, {"command", "sleep 10"}, {"timeout", 1}});
  mcp.tool("file_write", {{"sandbox_url", url}, {"file", "/w.txt"}, {"content", "12345"}});
  const int waiting = mcp.sendTool("port_wait", {{"sandbox_url", url}, {"port", 9}});
  mcp.pumpUntil([] { return false; }, 200ms);
  mcp.proc().writeStdin(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
      std::to_string(waiting) + "}}\n");
  auto got = lines(5, &mcp);
  ASSERT_EQ(got.size(), 5u) << readFile(journal()) << mcp.proc().err();

  struct Want {
    std::string tool, outcome, arg, arg_value, error_prefix;
  } want[] = {
      {"command_run", "ok", "command", "echo hi", ""},
      {"file_read", "error", "file", "/no/such/file", ""},
      {"command_run", "timed out", "command", "sleep 10", ""},
      {"file_write", "ok", "content_bytes", "5", ""},
      {"port_wait", "cancelled", "port", "9", ""},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].tool + " " + want[i].outcome);
    const auto& l = got[i];
    EXPECT_EQ(str(l, "tool"), want[i].tool);
    EXPECT_EQ(str(l, "outcome"), want[i].outcome);
    EXPECT_EQ(str(l, "sandbox"), sandbox);
    EXPECT_EQ(str(l, "client"), "e2e 1");
    const auto& args = l.at("args").as_object();
    const auto& v = args.at(want[i].arg);
    EXPECT_EQ(v.is_string() ? std::string(v.as_string()) : json::serialize(v), want[i].arg_value);
    EXPECT_EQ(args.if_contains("content"), nullptr);  // a write's size, never its content
    EXPECT_EQ(l.contains("error"), want[i].outcome == "error");
    EXPECT_GT(l.at("bytes_in").to_number<std::int64_t>(), 0);
    EXPECT_EQ(l.at("bytes_out").to_number<std::int64_t>() > 0, want[i].outcome != "cancelled");
    EXPECT_GE(l.at("duration_ms").to_number<std::int64_t>(), 0);
    EXPECT_EQ(str(l, "time").size(), 24u);  // 2026-12-18T02:40:01.250Z
  }
  EXPECT_EQ(str(got[1], "error").find('\n'), std::string::npos);
  EXPECT_GE(got[4].at("duration_ms").to_number<std::int64_t>(), 150);
  EXPECT_EQ(fileMode(dir_ / "journal"), 0700);
  EXPECT_EQ(fileMode(journal()), 0600);

  // `log` prints them aligned, newest last; --json as stored; filters and damaged lines.
  auto all = run({"log"}, env_);
  EXPECT_EQ(all.code, 0) << all.err;
  std::vector<std::string> shown;
  for (std::size_t at = 0, nl; (nl = all.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    shown.push_back(all.out.substr(at, nl - at));
  }
  ASSERT_EQ(shown.size(), 5u) << all.out;
  EXPECT_NE(shown[0].find("  command_run       " + sandbox + "           ok "), std::string::npos)
      << shown[0];
  EXPECT_NE(shown[0].find("command=echo hi"), std::string::npos) << shown[0];
  EXPECT_NE(shown[4].find("port_wait"), std::string::npos) << shown[4];
  EXPECT_EQ(all.out.find("\x1b["), std::string::npos);  // no colour into a pipe

  auto as_json = run({"log", "--json", "-n", "2", "--tool", "command_run"}, env_);
  std::string text = readFile(journal());
  std::vector<std::string> stored;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    stored.push_back(text.substr(at, nl - at));
  }
  EXPECT_EQ(as_json.out, stored[0] + "\n" + stored[2] + "\n");

  writeFile(journal(), text + "{not json\n", 0600);
  auto damaged = run({"log", "--sandbox", sandbox, "--since", "1h"}, env_);
  EXPECT_EQ(damaged.code, 0);
  EXPECT_EQ(damaged.err, "zeq: 1 damaged journal line skipped\n");
  EXPECT_EQ(damaged.out, all.out);
  auto none = run({"log", "--sandbox", "other"}, env_);
  EXPECT_EQ(none.out, "");
  auto bad = run({"log", "--since", "soon"}, env_);
  EXPECT_EQ(bad.code, 2);
}

TEST_F(JournalTest, TwoServersAppendWithoutTearingLines) {
  const std::string url = tb().createSandbox("sb1");
  McpPipe a(env_), b(env_);
  a.initialize();
  b.initialize();
  constexpr int kCalls = 30;
  // Long paths make long lines: a torn one would not parse. Each round has a call of each
  // server in flight at once (waiting on one pipe alone would stall the other's).
  const std::string long_path = "/" + std::string(150, 'x');
  for (int i = 0; i < kCalls; ++i) {
    const int ia = a.sendTool(
        "file_write",
        {{"sandbox_url", url}, {"file", long_path + std::to_string(i)}, {"content", "a"}});
    const int ib = b.sendTool(
        "file_write", {{"sandbox_url", url}, {"file", "/b" + std::to_string(i)}, {"content", "b"}});
    a.toolResult(ia);
    b.toolResult(ib);
  }
  auto got = lines(2 * kCalls);  // each parsed whole, or the test fails here
  EXPECT_EQ(got.size(), 2u * kCalls);
}

TEST_F(JournalTest, AnUnwritableJournalIsSaidOnceAndServingGoesOn) {
  const std::string url = tb().createSandbox("sb1");
  writeFile(dir_ / "journal", "a file where the directory should be");
  McpPipe mcp(env_);
  mcp.initialize();
  for (int i = 0; i < 3; ++i) {
    auto r = mcp.tool("command_run", {{"sandbox_url", url}, {"command", "echo hi"}});
    EXPECT_FALSE(isError(r));
  }
  mcp.proc().closeStdin();
  auto done = mcp.proc().wait();
  EXPECT_EQ(done.code, 0);
  const std::string said = "zeq: journal: mkdir " + (dir_ / "journal");
  const auto first = done.err.find(said);
  EXPECT_NE(first, std::string::npos) << done.err;
  EXPECT_EQ(done.err.find(said, first + 1), std::string::npos) << done.err;
}

TEST_F(JournalTest, OffInTheConfiguration) {
  const std::string url = tb().createSandbox("sb1");
  const std::string off = configWith("off.json", {{"journal", false}});
  McpPipe mcp({{"CORVANE_CONFIG", off}});
  mcp.initialize();
  EXPECT_FALSE(isError(mcp.tool("command_run", {{"sandbox_url", url}, {"command", "echo hi"}})));
  mcp.proc().closeStdin();
  EXPECT_EQ(mcp.proc().wait().code, 0);
  EXPECT_FALSE(exists(dir_ / "journal"));
}

TEST_F(JournalTest, FollowSeesAnotherProcesssCalls) {
  const std::string url = tb().createSandbox("sb1");
  Process follow({"log", "-f", "-n", "0"}, env_, {}, {.timeout = 30s}, true);
  McpPipe mcp(env_);
  mcp.initialize();
  mcp.tool("command_run", {{"sandbox_url", url}, {"command", "echo followed"}});
  EXPECT_TRUE(follow.waitFor("command=echo followed", 10s)) << follow.out();
  follow.signal(SIGTERM);
  follow.wait();
}

}  // namespace
}  // namespace corvane::e2e
