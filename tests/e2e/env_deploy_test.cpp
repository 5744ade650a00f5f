// `corvane env` and `corvane deploy` through the real binary against the testbed: the requests
// they send, what they print, the hidden value prompt on a real pseudo-terminal (echo off while
// typing, restored afterwards, also when the user interrupts), and the refusal to read a value
// visibly when standard input is not a terminal.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "e2e/pty.hpp"
#include "e2e/tunnel_commands_fixture.hpp"

namespace corvane::e2e {
namespace {

class EnvTest : public TunnelCommandsTest {};

bool waitEchoOff(const PtyProcess& p) {
  for (int i = 0; i < 300; ++i) {
    if (!p.echoOn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(EnvTest, SetWithAValueSendsItAndPromptsForNothing) {
  tb().createSandbox("sb1");
  auto r = run({"env", "set", "--sandbox", "sb1", "APP_ENV", "production", "ignored"}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The provisioner ends its JSON with a line feed, which is kept: an empty line follows.
  EXPECT_EQ(r.out, "{\n  \"name\": \"APP_ENV\",\n  \"ok\": true\n}\n\n");
  auto reqs = tb().requests("provisioner", "POST", "/api/sandboxes/sb1/secrets");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("body").as_string(),
            R"({"name":"APP_ENV","source":"cli","value":"production"})");
  EXPECT_EQ(testbed::headerValues(reqs[0], "X-Cluster"), std::vector<std::string>{"dev"});

  auto list = run({"env", "list", "--sandbox", "sb1"}, env_);
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "APP_ENV\n");
  EXPECT_EQ(list.out.find("production"), std::string::npos);
}

TEST_F(EnvTest, HiddenValueOnATerminal) {
  tb().createSandbox("sb1");
  PtyProcess p({"env", "set", "--sandbox", "sb1", "DB_PASSWORD"}, env_);
  ASSERT_TRUE(p.waitFor("Value for DB_PASSWORD: ")) << p.output();
  ASSERT_TRUE(waitEchoOff(p)) << "echo must be off while the value is typed";
  p.send("  hunter2 \n");
  auto r = p.wait();
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.echo_after);
  EXPECT_EQ(r.output.find("hunter2"), std::string::npos) << r.output;
  auto reqs = tb().requests("provisioner", "POST", "/api/sandboxes/sb1/secrets");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("body").as_string(),
            R"({"name":"DB_PASSWORD","source":"cli","value":"hunter2"})");
}

// An interrupt at the hidden prompt ends the program as an interrupt does, and the terminal is
// left echoing.
TEST_F(EnvTest, InterruptAtTheHiddenPromptRestoresEcho) {
  struct Case {
    const char* name;
    int sig;  // sent with kill(); 0: the user types ^C
  };
  for (const Case& c : {Case{"^C", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    PtyProcess p({"env", "set", "--sandbox", "sb1", "DB_PASSWORD"}, env_);
    ASSERT_TRUE(p.waitFor("Value for DB_PASSWORD: ")) << p.output();
    ASSERT_TRUE(waitEchoOff(p));
    p.send("half-typed");
    // Time for the terminal to take the keys in before the signal, as a user's would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.sig == 0) {
      p.send("\x03");
    } else {
      ::kill(p.pid(), c.sig);
    }
    auto r = p.wait();
    EXPECT_EQ(r.code, 128 + (c.sig == 0 ? SIGINT : c.sig));
    EXPECT_TRUE(r.echo_after) << "the terminal must not be left without echo";
    EXPECT_EQ(r.output.find("half-typed"), std::string::npos);
    EXPECT_EQ(r.left_unread, "") << "the half-typed value must not reach the shell";
  }
  EXPECT_TRUE(tb().requests("provisioner", "POST").empty());
}

TEST_F(EnvTest, NoVisibleFallbackWhenStdinIsNotATerminal) {
  TempDir d;
  writeFile(d / "value", "from-a-file\n");
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "pipe");
    Options opts;
    if (from_file) opts.stdin_path = d / "value";
    auto r = run({"env", "set", "--sandbox", "sb1", "APP_ENV"}, env_, "piped\n", opts);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Value for APP_ENV: \nzeq: read value: inappropriate ioctl for device\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(tb().requests("provisioner").empty());
}

TEST_F(EnvTest, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"env"}, 2, "zeq env: need a subcommand (set|list)\n"},
      {{"env", "frob"}, 1, "zeq: zeq env: unknown subcommand \"frob\"\n"},
      {{"env", "set", "--sandbox", "sb1"},
       1,
       "zeq: zeq env set --sandbox <id> NAME [VALUE]\n(omit VALUE to be prompted with hidden "
       "input)\n"},
      // Parsing stops at the name, so the flag after it is never seen.
      {{"env", "set", "APP_ENV", "--sandbox", "sb1"}, 1, "zeq: --sandbox is required\n"},
      {{"env", "list"}, 1, "zeq: --sandbox is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    auto r = run(c.args, env_);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  auto bad_flag = run({"env", "list", "--bogus"}, env_);
  EXPECT_EQ(bad_flag.code, 2);
  EXPECT_NE(bad_flag.err.find("Usage of zeq env list:"), std::string::npos);
  auto no_cluster = run({"env", "list", "--sandbox", "sb1"}, noClusterEnv());
  EXPECT_EQ(no_cluster.code, 1);
  EXPECT_EQ(no_cluster.err, "zeq: dial broker: no cluster set; run `zeq cluster use <name>`\n");
  EXPECT_TRUE(tb().requests("provisioner").empty());
}

TEST_F(EnvTest, ListAnswers) {
  tb().createSandbox("sb1");
  auto empty = run({"env", "list", "--sandbox", "sb1"}, env_);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "(no env vars staged in this sandbox)\n");

  // Only 200 is success.
  scriptProvisioner("GET", "/api/sandboxes/sb1/secrets", {{"status", 204}});
  auto no_content = run({"env", "list", "--sandbox", "sb1"}, env_);
  EXPECT_EQ(no_content.code, 1);
  EXPECT_EQ(no_content.err, "zeq: status=204 \n");

  auto unknown = run({"env", "list", "--sandbox", "a/b"}, env_);
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err.rfind("zeq: status=404 ", 0), 0u) << unknown.err;
  // The id stays one path segment.
  auto reqs = tb().requests("provisioner", "GET");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().at("target").as_string(), "/api/sandboxes/a%2Fb/secrets");

  scriptProvisioner("GET", "/api/sandboxes/sb1/secrets", {{"body", "not json"}});
  auto garbled = run({"env", "list", "--sandbox", "sb1"}, env_);
  EXPECT_EQ(garbled.code, 1);
  EXPECT_EQ(garbled.err.rfind("zeq: decode: ", 0), 0u) << garbled.err;
}

class DeployTest : public TunnelCommandsTest {};

TEST_F(DeployTest, SendsTheClusterOnlyWhenGiven) {
  tb().createSandbox("sb1");
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"deploy", "--sandbox", "sb1"}, "{}"},
      {{"deploy", "--sandbox", "sb1", "--cluster", "prod", "extra"}, R"({"cluster":"prod"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tb().clearRequests();
    auto r = run(c.args, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("zeq deploy: sandbox=sb1\n{\n  \"", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    auto reqs = tb().requests("provisioner", "POST", "/api/sandboxes/sb1/deploy");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("body").as_string(), c.body);
    EXPECT_EQ(testbed::headerValues(reqs[0], "Content-Type"),
              std::vector<std::string>{"application/json"});
  }
}

TEST_F(DeployTest, Failures) {
  auto usage = run({"deploy"}, env_);
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err, "zeq: zeq deploy --sandbox <id> [--cluster NAME]\n");
  auto bad_flag = run({"deploy", "--sandbox"}, env_);
  EXPECT_EQ(bad_flag.code, 2);

  // The sandbox line comes first; without a current cluster no tunnel opens, flag or not.
  auto no_cluster = run({"deploy", "--sandbox", "sb1", "--cluster", "prod"}, noClusterEnv());
  EXPECT_EQ(no_cluster.code, 1);
  EXPECT_EQ(no_cluster.out, "zeq deploy: sandbox=sb1\n");
  EXPECT_EQ(no_cluster.err, "zeq: dial broker: no cluster set; run `zeq cluster use <name>`\n");
  EXPECT_TRUE(tb().requests("provisioner").empty());

  auto missing = run({"deploy", "--sandbox", "nope"}, env_);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "zeq deploy: sandbox=nope\n");
  EXPECT_EQ(missing.err.rfind("zeq: status=404 ", 0), 0u) << missing.err;
}

}  // namespace
}  // namespace corvane::e2e
