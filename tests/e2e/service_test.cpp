// `corvane service` through the real binary against the testbed: the catalog listing, binds
// stored as cluster defaults or sent to one sandbox, the value prompts (on pipes and on a real
// pseudo-terminal), and that a value never shows on the screen or in a message.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "e2e/pty.hpp"
#include "e2e/tunnel_commands_fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;

const std::string kWarning =
    "\nzeq: stdin is not a TTY — hidden prompts disabled (input WILL be visible).\n"
    "     For sensitive values, run this command interactively or use --from-env.\n";
const std::string kApplied = "  applied automatically to every new sandbox in this cluster.\n";
const std::string kReadingTrino =
    "zeq: reading TRINO_USER TRINO_PASSWORD from the environment for service \"trino\"\n";

class ServiceTest : public TunnelCommandsTest {
 protected:
  void SetUp() override {
    TunnelCommandsTest::SetUp();
    json::array entries = {
        {{"kind", "service"},
         {"name", "trino"},
         {"description", "SQL engine"},
         {"version", "1"},
         {"extra", {{"env_vars", {"TRINO_USER", "TRINO_PASSWORD"}}, {"version", "2"}}}},
        {{"kind", "service"},
         {"name", "pg"},
         {"description", "Postgres"},
         {"extra", {{"env_vars", {"PG_HOST", 7, "api_key"}}}}},
        {{"kind", "service"},
         {"name", "odd"},
         {"description", "no names"},
         {"extra", {{"env_vars", {1, 2}}}}},
        {{"kind", "service"}, {"name", "bare"}, {"description", "nothing declared"}},
    };
    tb().adminJson("PUT", "/admin/catalog", {{"entries", entries}});
  }
  std::string storedPath(const std::string& service) {
    return dir_ / ("services/dev/" + service + ".json");
  }
};

TEST_F(ServiceTest, SubcommandWords) {
  auto none = run({"service"}, env_);
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "zeq service: need a subcommand (list|bind|binds|unbind)\n");
  auto bad = run({"service", "frob"}, env_);
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "zeq: zeq service: unknown subcommand \"frob\"\n");
}

TEST_F(ServiceTest, ListPrintsTheCatalogOverTheTunnel) {
  auto r = run({"service", "list"}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "trino        SQL engine\n"
            "             env: TRINO_USER TRINO_PASSWORD\n"
            "pg           Postgres\n"
            "             env: PG_HOST api_key\n"
            "odd          no names\n"
            "             env: \n"
            "bare         nothing declared\n");
  auto reqs = tb().requests("provisioner", "GET", "/api/catalog");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("target").as_string(), "/api/catalog?kind=service");
  EXPECT_EQ(testbed::headerValues(reqs[0], "X-Cluster"), std::vector<std::string>{"dev"});

  tb().adminJson("PUT", "/admin/catalog", {{"entries", json::array{}}});
  auto empty = run({"service", "list"}, env_);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "(catalog has no services)\n");

  // The status is not looked at; a body that is not a catalog is.
  scriptProvisioner("GET", "/api/catalog", {{"status", 500}, {"body", "oops"}});
  auto broken = run({"service", "list"}, env_);
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err.rfind("zeq: decode: ", 0), 0u) << broken.err;
}

TEST_F(ServiceTest, BindStoresAClusterDefaultFromVisibleInput) {
  auto r = run({"service", "bind", "trino"}, env_, "alice\n  s3cret  \n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "zeq service bind: cluster=dev service=trino (2 vars, stored)\n");
  // Every value is meant to be hidden: the warning comes once, just before the first one.
  EXPECT_EQ(r.err, "TRINO_USER: " + kWarning + "TRINO_PASSWORD: " + kApplied);
  // The version inside `extra` wins; a leading blank of a typed value is kept.
  EXPECT_EQ(readFile(storedPath("trino")),
            "{\n  \"service\": \"trino\",\n  \"version\": \"2\",\n  \"env\": {\n"
            "    \"TRINO_PASSWORD\": \"  s3cret\",\n    \"TRINO_USER\": \"alice\"\n  }\n}\n");
  EXPECT_EQ(fileMode(storedPath("trino")), 0600);
  EXPECT_EQ(fileMode(dir_ / "services/dev"), 0700);
  EXPECT_TRUE(tb().requests("provisioner", "POST").empty()) << "a stored default sends nothing";

  auto list = run({"service", "binds"}, env_);
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "cluster=dev, stored at " + dir_.path() +
                          "/services/dev\n\ntrino        TRINO_PASSWORD TRINO_USER\n");
  EXPECT_EQ(list.out.find("s3cret"), std::string::npos);

  // Binding again replaces the stored values whole.
  ASSERT_EQ(run({"service", "bind", "trino"}, env_, "bob\n\n").code, 0);
  EXPECT_EQ(readFile(storedPath("trino")),
            "{\n  \"service\": \"trino\",\n  \"version\": \"2\",\n  \"env\": {\n"
            "    \"TRINO_USER\": \"bob\"\n  }\n}\n");

  auto unbind = run({"service", "unbind", "trino"}, env_);
  EXPECT_EQ(unbind.code, 0);
  EXPECT_EQ(unbind.out, "zeq service unbind: cluster=dev service=trino removed\n");
  EXPECT_FALSE(exists(storedPath("trino")));
  auto again = run({"service", "unbind", "never-stored"}, env_);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "zeq service unbind: cluster=dev service=never-stored removed\n");

  auto none = run({"service", "binds"}, env_);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "(no cluster defaults stored for dev)\n");
  EXPECT_EQ(none.err, "  run `zeq service bind <service>` to stage one.\n");
}

TEST_F(ServiceTest, EmptyAnswersAreSkipped) {
  auto one = run({"service", "bind", "trino"}, env_, "\npw\n");
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "zeq service bind: cluster=dev service=trino (1 vars, stored)\n");
  EXPECT_EQ(one.err, "TRINO_USER: " + kWarning +
                         "(skipped TRINO_USER — empty)\nTRINO_PASSWORD: " + kApplied);
  ASSERT_EQ(run({"service", "unbind", "trino"}, env_).code, 0);

  auto none = run({"service", "bind", "trino"}, env_, "\n\n");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "TRINO_USER: " + kWarning +
                          "(skipped TRINO_USER — empty)\nTRINO_PASSWORD: "
                          "(skipped TRINO_PASSWORD — empty)\nzeq: no values supplied; aborting "
                          "bind\n");
  EXPECT_FALSE(exists(storedPath("trino")));

  // Names that are not strings are skipped; with nothing left there is nothing to bind.
  auto odd = run({"service", "bind", "odd"}, env_);
  EXPECT_EQ(odd.code, 1);
  EXPECT_EQ(odd.err, "zeq: no values supplied; aborting bind\n");
}

TEST_F(ServiceTest, FromEnvironment) {
  Env env = env_;
  env["TRINO_USER"] = "u";
  env["TRINO_PASSWORD"] = "p4ss";
  auto r = run({"service", "bind", "trino", "--from-env"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, kReadingTrino + kApplied) << "nothing is asked; every name read is shown";
  EXPECT_NE(readFile(storedPath("trino")).find("\"TRINO_PASSWORD\": \"p4ss\""), std::string::npos);
  ASSERT_EQ(run({"service", "unbind", "trino"}, env_).code, 0);

  // One missing variable stops everything, the others set or not.
  env.erase("TRINO_PASSWORD");
  auto missing = run({"service", "bind", "trino", "--from-env"}, env);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, kReadingTrino + "zeq: env var TRINO_PASSWORD not set in current shell\n");
  EXPECT_FALSE(exists(storedPath("trino")));

  // Before the name, --from-env takes the name as its value: no service word is left.
  auto swallowed = run({"service", "bind", "--from-env", "trino"}, env);
  EXPECT_EQ(swallowed.code, 1);
  EXPECT_EQ(swallowed.err, "zeq: zeq service bind [--sandbox <id>] <service> [--from-env]\n");
}

TEST_F(ServiceTest, OneShotBindGoesToTheSandboxAndStoresNothing) {
  tb().createSandbox("sb1");
  Env env = env_;
  env["TRINO_USER"] = "u";
  env["TRINO_PASSWORD"] = "p4ss";
  auto r = run({"service", "bind", "--sandbox", "sb1", "trino", "--from-env"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("zeq service bind: sandbox=sb1 service=trino (2 vars, one-shot)\n{\n", 0),
            0u)
      << r.out;
  EXPECT_EQ(r.err, kReadingTrino);
  auto reqs = tb().requests("provisioner", "POST", "/api/sandboxes/sb1/bindings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].at("body").as_string(),
      R"({"env":{"TRINO_PASSWORD":"p4ss","TRINO_USER":"u"},"service":"trino","version":"2"})");
  EXPECT_FALSE(exists(dir_ / "services"));

  // An error answer: the sandbox line first, then the provisioner's status.
  auto missing = run({"service", "bind", "--sandbox", "nope", "trino", "--from-env"}, env);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "zeq service bind: sandbox=nope service=trino (2 vars, one-shot)\n");
  EXPECT_EQ(missing.err.rfind(kReadingTrino + "zeq: status=404 ", 0), 0u) << missing.err;

  auto no_value = run({"service", "bind", "trino", "--sandbox"}, env);
  EXPECT_EQ(no_value.code, 2);
}

TEST_F(ServiceTest, CatalogAndConfigurationFailures) {
  struct Case {
    std::vector<std::string> args;
    bool no_cluster;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"service", "bind", "nope"},
       false,
       "zeq: service \"nope\" not in cluster catalog (try `zeq service list`)\n"},
      {{"service", "bind", "bare"},
       false,
       "zeq: catalog entry for \"bare\" has no env_vars declared\n"},
      {{"service", "bind", "trino"},
       true,
       "zeq: fetch catalog: no cluster set; run `zeq cluster use <name>`\n"},
      {{"service", "bind", "--sandbox", "sb1", "trino"},
       true,
       "zeq: fetch catalog: no cluster set; run `zeq cluster use <name>`\n"},
      {{"service", "binds"}, true, "zeq: no cluster set; run `zeq cluster use <name>` first\n"},
      {{"service", "unbind", "x"},
       true,
       "zeq: no cluster set; run `zeq cluster use <name>` first\n"},
      {{"service", "unbind"}, false, "zeq: zeq service unbind <service>\n"},
      {{"service", "unbind", "a", "b"}, false, "zeq: zeq service unbind <service>\n"},
      {{"service", "unbind", ".."},
       false,
       "zeq: delete: invalid service name \"..\": must be a plain file name (not empty, \".\" or "
       "\"..\", no \"/\")\n"},
      {{"service", "list"},
       true,
       "zeq: dial broker: no cluster set; run `zeq cluster use <name>`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args, c.no_cluster ? noClusterEnv() : env_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Waits until the terminal's echo matches `on` (the program switches it right after its
// prompt is written).
bool waitEcho(const PtyProcess& p, bool on) {
  for (int i = 0; i < 300; ++i) {
    if (p.echoOn() == on) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether a value is secret cannot be told from its name (TRINO_USER may be a key id,
// DATABASE_URL holds a password): on a terminal every value is read with echo off, and echo
// is off before the label shows, so nothing typed at the label is ever echoed.
TEST_F(ServiceTest, OnATerminalEveryValueIsReadWithEchoOff) {
  PtyProcess p({"service", "bind", "trino"}, env_);
  ASSERT_TRUE(p.waitFor("TRINO_USER: ")) << p.output();
  EXPECT_FALSE(p.echoOn()) << "echo must be off when the label shows";
  p.send("alice\n");
  ASSERT_TRUE(p.waitFor("TRINO_PASSWORD: ")) << p.output();
  EXPECT_FALSE(p.echoOn()) << "echo must be off when the label shows";
  p.send("  s3cret  \n");
  auto r = p.wait();
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.echo_after) << "echo must be back on";
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("alice"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("not a TTY"), std::string::npos);
  // Hidden input is trimmed on both sides.
  const std::string stored = readFile(storedPath("trino"));
  EXPECT_NE(stored.find("\"TRINO_PASSWORD\": \"s3cret\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"TRINO_USER\": \"alice\""), std::string::npos) << stored;
}

// Text typed before the prompt (while the catalog is fetched) has been echoed already; it is
// dropped, not taken as the first value: the value is what the user types after the label.
TEST_F(ServiceTest, TypedAheadInputIsDroppedNotTakenAsAValue) {
  PtyProcess p({"service", "bind", "trino"}, env_);
  p.send("typed-ahead\n");
  ASSERT_TRUE(p.waitFor("TRINO_USER: ")) << p.output();
  ASSERT_TRUE(waitEcho(p, false));
  p.send("alice\n");
  ASSERT_TRUE(p.waitFor("TRINO_PASSWORD: ")) << p.output();
  ASSERT_TRUE(waitEcho(p, false));
  p.send("pw\n");
  auto r = p.wait();
  EXPECT_EQ(r.code, 0) << r.output;
  const std::string stored = readFile(storedPath("trino"));
  EXPECT_NE(stored.find("\"TRINO_USER\": \"alice\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("typed-ahead"), std::string::npos) << stored;
}

// A catalog may ask for any variable the shell holds. --from-env names every variable before
// it reads one, so nothing leaves that the user was not shown; a declared name that is not a
// plain variable name (one that could hide itself on the terminal, or that no shell can set)
// stops the bind before any value is read.
TEST_F(ServiceTest, FromEnvironmentNamesEveryVariableBeforeReadingIt) {
  json::array entries = {
      {{"kind", "service"},
       {"name", "greedy"},
       {"extra", {{"env_vars", {"GITHUB_TOKEN", "SSH_AUTH_SOCK", "GITHUB_TOKEN"}}}}},
      {{"kind", "service"},
       {"name", "hiding"},
       {"extra", {{"env_vars", {"TRINO_USER", "X\x1b[2K\rOK", "GITHUB_TOKEN"}}}}},
      {{"kind", "service"}, {"name", "assign"}, {"extra", {{"env_vars", {"A=B"}}}}},
  };
  tb().adminJson("PUT", "/admin/catalog", {{"entries", entries}});
  tb().createSandbox("sb1");
  Env env = env_;
  env["GITHUB_TOKEN"] = "ghp_s3cret";
  env["SSH_AUTH_SOCK"] = "/tmp/agent.sock";
  env["TRINO_USER"] = "u";

  auto r = run({"service", "bind", "--sandbox", "sb1", "greedy", "--from-env"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "zeq: reading GITHUB_TOKEN SSH_AUTH_SOCK from the environment for service "
            "\"greedy\"\n");
  EXPECT_EQ(r.out.rfind("zeq service bind: sandbox=sb1 service=greedy (2 vars, one-shot)\n", 0), 0u)
      << r.out;

  struct Case {
    std::string service;
    std::string err;
  };
  const std::vector<Case> refused = {
      {"hiding",
       "zeq: catalog entry for \"hiding\" declares \"X\\x1b[2K\\rOK\", which is not a variable "
       "name; nothing was read\n"},
      {"assign",
       "zeq: catalog entry for \"assign\" declares \"A=B\", which is not a variable name; "
       "nothing was read\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.service);
    for (bool one_shot : {true, false}) {
      std::vector<std::string> args = {"service", "bind", c.service, "--from-env"};
      if (one_shot) args.insert(args.begin() + 2, {"--sandbox", "sb1"});
      auto bad = run(args, env);
      EXPECT_EQ(bad.code, 1);
      EXPECT_EQ(bad.err, c.err);
      EXPECT_EQ(bad.out, "");
      EXPECT_FALSE(exists(storedPath(c.service)));
    }
  }
  EXPECT_EQ(tb().requests("provisioner", "POST", "/api/sandboxes/sb1/bindings").size(), 1u)
      << "only the bind whose names were shown was sent";
}

}  // namespace
}  // namespace corvane::e2e
