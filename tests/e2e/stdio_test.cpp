// `corvane stdio` through the real binary against the testbed: start-up refusals and their
// messages, the dialling log line, the ways out (end of input, signals) with the tunnel closed
// behind them, MCP tool calls reaching the provisioner and a sandbox runtime, stored
// cluster-default bindings applied to each new sandbox, and a tunnel lost while serving.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/log_messages.hpp"
#include "e2e/mcp_pipe.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// Polls the testbed until no tunnel is live; false when one still is after `wait`.
bool noLiveTunnel(testbed::Testbed& tb, std::chrono::milliseconds wait = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!tb.tunnels().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class StdioTest : public testbed::Fixture {
 protected:
  std::string dialLine(const std::string& broker, const std::string& device = "laptop",
                       const std::string& cluster = "dev") {
    return "zeq: dialing broker " + broker + " as device=" + device + ", cluster=" + cluster;
  }
};

// ---- Refusals before serving ----

TEST_F(StdioTest, RefusesWithoutAUsableConfigurationAndDialsNothing) {
  const std::string missing = dir_ / "missing.json";
  const std::string no_broker = configWith("nobroker.json", {}, {"broker_url"});
  const std::string no_cluster = configWith("nocluster.json", {}, {"cluster"});
  struct Case {
    std::string name, config, err;
  } cases[] = {
      {"missing file", missing,
       "zeq: load config: open " + missing + ": no such file or directory (run `zeq init` first; " +
           "tried " + missing + ")\n"},
      {"no broker URL", no_broker,
       "zeq: " + no_broker + " has no broker_url; run `zeq init` first\n"},
      {"no cluster", no_cluster, "zeq: no current cluster; run `zeq cluster use <name>` first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().clearRequests();
    auto r = run({"stdio"}, {{"CORVANE_CONFIG", c.config}}, "", {.timeout = 10s});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(tb().requests("broker").empty()) << json::serialize(tb().requests("broker"));
  }
}

TEST_F(StdioTest, DialFailuresFollowTheDialLine) {
  // Port 1 on loopback: nobody listens there.
  const std::string dead = "https://127.0.0.1:1";
  const std::string dead_cfg = configWith("dead.json", {{"broker_url", dead}});
  const std::string bad_key = configWith("badkey.json", {{"device_key_path", dir_ / "nokey"}});

  struct Case {
    std::string name, config, broker, err_prefix;
    bool refuse_upgrade = false;
  } cases[] = {
      {"connection refused", dead_cfg, dead, "zeq: dial broker: "},
      {"upgrade refused", cfg_, tb().brokerUrl(), "zeq: dial broker: ", true},
      {"unreadable key", bad_key, tb().brokerUrl(), "zeq: build client TLS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refuse_upgrade) tb().fault("upgrade", {{"mode", "refuse"}});
    auto r = run({"stdio"}, {{"CORVANE_CONFIG", c.config}}, "", {.timeout = 20s});
    tb().clearFaults();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    auto lines = logMessages(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], dialLine(c.broker));
    EXPECT_EQ(lines[1].rfind(c.err_prefix, 0), 0u) << lines[1];
    // The refusal itself is not logged with the logger's prefix.
    EXPECT_EQ(r.err.find("\nzeq: "), r.err.find('\n')) << r.err;
    if (c.refuse_upgrade) {
      EXPECT_NE(lines[1].find("403"), std::string::npos) << lines[1];
    }
  }
}

// ---- Serving and the ways out ----

TEST_F(StdioTest, EndOfInputExitsCleanlyAndClosesTheTunnel) {
  McpPipe mcp(env_);
  auto init = mcp.initialize();
  EXPECT_EQ(init["serverInfo"].at("name"), "qo-sandbox");
  EXPECT_EQ(init["serverInfo"].at("version"), "1.0.0");
  ASSERT_TRUE(init["instructions"].is_string());
  EXPECT_EQ(init["instructions"].as_string().find(
                "qo-sandbox is an isolated execution environment with credentials, build "
                "tooling, and a managed-project runtime pre-staged by the operator."),
            0u);
  // The library's defaults: tools with list-change notification, and logging.
  auto& caps = init["capabilities"].as_object();
  ASSERT_TRUE(caps.contains("tools")) << json::serialize(caps);
  EXPECT_EQ(caps.at("tools").at("listChanged"), true);
  EXPECT_TRUE(caps.contains("logging")) << json::serialize(caps);

  auto tunnels = tb().tunnels(1, 5000);
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].at("device"), "laptop");
  EXPECT_EQ(tunnels[0].at("client_cn"), "device-laptop");

  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(noLiveTunnel(tb()));
  // Only the dial line: no reconnect attempt once the session is closed on the way out.
  const std::regex exact(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stdio\.cpp:\d+: zeq: dialing broker )" +
      std::regex_replace(tb().brokerUrl(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      " as device=laptop, cluster=dev\n$");
  EXPECT_TRUE(std::regex_match(r.err, exact)) << r.err;
}

TEST_F(StdioTest, SignalsAndEndOfInputEndServingWithStatusZero) {
  struct Case {
    std::string name;
    int sig;        // 0: the client closes standard input instead
    bool inflight;  // a tool call is held by the provisioner at that moment
  } cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGINT during a call", SIGINT, true},
      {"end of input during a call", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().clearRequests();
    McpPipe mcp(env_);
    mcp.initialize();
    ASSERT_EQ(tb().tunnels(1, 5000).size(), 1u);
    if (c.inflight) {
      tb().script({{"component", "provisioner"},
                   {"method", "GET"},
                   {"path", "/api/sandboxes"},
                   {"stall", true}});
      mcp.send("tools/call", {{"name", "sandbox_list"}, {"arguments", json::object{}}});
      // The held request shows as an open stream on the tunnel (stdin is written while the
      // pipes are pumped).
      bool held = false;
      for (int i = 0; i < 250 && !held; ++i) {
        mcp.proc().waitFor("\x01", 20ms);
        auto t = tb().tunnels();
        held = t.size() == 1 && t[0].at("streams").to_number<std::int64_t>() >= 1;
      }
      ASSERT_TRUE(held) << json::serialize(tb().tunnels());
    }
    if (c.sig != 0) {
      mcp.proc().signal(c.sig);
    } else {
      mcp.proc().closeStdin();
    }
    auto r = mcp.proc().wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err.find("mcp server"), std::string::npos) << r.err;
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{dialLine(tb().brokerUrl())});
    EXPECT_TRUE(noLiveTunnel(tb()));
    tb().clearFaults();
    tb().admin("DELETE", "/admin/scripts");
  }
}

TEST(StdioPlainBroker, DialsWithoutAClientCertificateWhenNoneIsConfigured) {
  testbed::Options plain;
  plain.tls = false;
  testbed::Testbed tb(plain);
  TempDir dir;
  auto cfg = tb.writeConfig(dir.path(), {.device = "bare", .cluster = "dev", .credentials = false});
  McpPipe mcp({{"CORVANE_CONFIG", cfg}});
  mcp.initialize();
  auto tunnels = tb.tunnels(1, 5000);
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].at("device"), "bare");
  auto* cn = tunnels[0].as_object().if_contains("client_cn");
  EXPECT_TRUE(!cn || *cn == "") << json::serialize(tunnels[0]);
  auto upgrades = tb.requests("broker", "PUT", "/tunnel");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(testbed::headerValues(upgrades[0], "X-Device-ID"), std::vector<std::string>{"bare"});
  EXPECT_EQ(testbed::headerValues(upgrades[0], "X-Tunnel-Role"),
            std::vector<std::string>{"device"});
  mcp.proc().closeStdin();
  EXPECT_EQ(mcp.proc().wait().code, 0);
}

// ---- Tool calls ----

TEST_F(StdioTest, SandboxCreateReachesTheProvisionerWithTheClusterStamped) {
  McpPipe mcp(env_);
  mcp.initialize();
  auto list = mcp.call("tools/list");
  auto& tools = list["result"].as_object()["tools"].as_array();
  // The whole list the MCP suite reviews and keeps as a golden file, in one page, not a count
  // copied from it.
  const std::string golden = CORVANE_SOURCE_DIR "/tests/mcp/testdata/tools_list.json";
  ASSERT_EQ(list["result"], json::parse(readFile(golden))) << "differs from " << golden;
  // Listed by name.
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(str(t.at("name")));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"sandbox_create", "command_run", "code_exec", "code_close"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;
  }

  auto created = mcp.tool("sandbox_create", {{"sandbox_id", "sb1"}});
  ASSERT_FALSE(isError(created)) << json::serialize(created);
  auto& info = created["structuredContent"].as_object();
  EXPECT_EQ(info.at("sandbox_id"), "sb1");
  EXPECT_EQ(info.at("status"), "running");
  const std::string text = firstText(created);
  EXPECT_EQ(json::parse(text), json::value(info));
  EXPECT_EQ(text.rfind("{\n  \"", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"sandbox_id\": \"sb1\""), std::string::npos) << text;

  auto posts = tb().requests("provisioner", "POST", "/api/sandboxes");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].at("body").as_string()).at("sandbox_id"), "sb1");
  EXPECT_EQ(testbed::headerValues(posts[0], "X-Cluster"), std::vector<std::string>{"dev"});
  EXPECT_TRUE(testbed::headerValues(posts[0], "X-Sandbox-API-Key").empty());
  EXPECT_EQ(testbed::headerValues(posts[0], "Content-Type"),
            std::vector<std::string>{"application/json"});

  // A request without a body carries no Content-Type.
  auto listed = mcp.tool("sandbox_list", {{"sandbox_id", "sb1"}});
  ASSERT_FALSE(isError(listed)) << json::serialize(listed);
  auto gets = tb().requests("provisioner", "GET", "/api/sandboxes/sb1");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(testbed::headerValues(gets[0], "Content-Type").empty());
  EXPECT_EQ(testbed::headerValues(gets[0], "X-Cluster"), std::vector<std::string>{"dev"});
  EXPECT_TRUE(testbed::headerValues(gets[0], "X-Sandbox-API-Key").empty());

  mcp.proc().closeStdin();
  EXPECT_EQ(mcp.proc().wait().code, 0);
}

TEST_F(StdioTest, StoredBindingsArePostedToEachNewSandbox) {
  // Stored the way `corvane service bind` leaves them; "bogus" is not in the catalog, so its
  // post fails and the two after it must still go.
  const std::string store = dir_ / "services/dev";
  writeFile(store + "/bogus.json", "{\n  \"service\": \"bogus\",\n  \"env\": null\n}\n", 0600);
  writeFile(store + "/spark.json",
            "{\n  \"service\": \"spark\",\n  \"env\": {\n    \"SPARK_TOKEN\": \"s1\"\n  }\n}\n",
            0600);
  writeFile(
      store + "/trino.json",
      "{\n  \"service\": \"trino\",\n  \"version\": \"2\",\n  \"env\": {\n    \"TRINO_USER\": "
      "\"ann\"\n  }\n}\n",
      0600);
  // Another cluster's bindings stay out.
  writeFile(dir_ / "services/prod/spark.json", "{\"service\":\"spark\",\"env\":null}\n", 0600);

  McpPipe mcp(env_);
  mcp.initialize();
  auto created = mcp.tool("sandbox_create", {{"sandbox_id", "sb2"}});
  EXPECT_FALSE(isError(created)) << json::serialize(created);
  EXPECT_EQ(created["structuredContent"].as_object().at("sandbox_id"), "sb2");

  auto posts = tb().requests("provisioner", "POST", "/api/sandboxes/sb2/bindings");
  ASSERT_EQ(posts.size(), 3u);
  const json::value want[] = {
      json::parse(R"({"service":"bogus","env":null})"),
      json::parse(R"({"service":"spark","env":{"SPARK_TOKEN":"s1"}})"),
      json::parse(R"({"service":"trino","env":{"TRINO_USER":"ann"},"version":"2"})"),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json::parse(posts[i].at("body").as_string()), want[i]);
    EXPECT_EQ(testbed::headerValues(posts[i], "X-Cluster"), std::vector<std::string>{"dev"});
    EXPECT_EQ(testbed::headerValues(posts[i], "Content-Type"),
              std::vector<std::string>{"application/json"});
  }
  EXPECT_EQ(posts[0].at("status").to_number<std::int64_t>(), 404);
  // The bindings follow the sandbox's creation.
  auto create = tb().requests("provisioner", "POST", "/api/sandboxes");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_LT(create[0].at("seq").as_int64(), posts[0].at("seq").as_int64());

  // The store is read anew for each sandbox: one damaged file now stops every binding, and the
  // sandbox is still reported as created.
  writeFile(store + "/bogus.json", "{not json", 0600);
  auto second = mcp.tool("sandbox_create", {{"sandbox_id", "sb4"}});
  EXPECT_FALSE(isError(second)) << json::serialize(second);
  EXPECT_TRUE(tb().requests("provisioner", "POST", "/api/sandboxes/sb4/bindings").empty());

  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  auto lines = logMessages(r.err);
  ASSERT_GE(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], dialLine(tb().brokerUrl()));
  const std::string failed =
      "zeq: cluster-default bind \"bogus\" → sandbox sb2 failed: status=404 body=";
  EXPECT_EQ(lines[1].rfind(failed, 0), 0u) << r.err;
  const std::string applied = "zeq: applied 2 cluster-default bind(s) to sandbox sb2";
  const std::string hook = "sandbox_create: post-create hook: status=404 body=";
  auto at_applied = std::find(lines.begin(), lines.end(), applied);
  ASSERT_NE(at_applied, lines.end()) << r.err;
  auto at_hook = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(hook, 0) == 0; });
  ASSERT_NE(at_hook, lines.end()) << r.err;
  EXPECT_LT(at_applied, at_hook);
  const std::string damaged =
      "sandbox_create: post-create hook: list binds: parse " + store + "/bogus.json: ";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind(damaged, 0) == 0; }),
            1)
      << r.err;
  EXPECT_EQ(r.err.find("s1"), std::string::npos) << "a stored value reached the log: " << r.err;
}

// A client that never reads standard error: every sandbox created fails its stored binding
// with a 200 KB error page that starts with terminal escapes, and each failure is logged
// twice (the binder's line and the hook's). Standard error fills and stays full, yet the calls
// keep being answered; the log shows each page cut to one escaped line, and what did not fit
// while nobody read is counted, not lost silently.
TEST_F(StdioTest, KeepsAnsweringWhileStandardErrorIsNotRead) {
  writeFile(dir_ / "services/dev/spark.json", "{\"service\":\"spark\",\"env\":null}\n", 0600);
  const std::string page =
      "\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x07" + std::string(200 << 10, 'x');
  tb().script({{"component", "provisioner"},
               {"method", "POST"},
               {"path", "/api/sandboxes/*"},
               {"status", 500},
               {"body", page},
               {"sticky", true}});

  McpPipe mcp(env_);
  mcp.initialize();
  mcp.proc().holdStderr(true);
  // 2 lines of about 1.1 KB per call: the 64 KiB pipe fills, then the writer's queue.
  constexpr int kCreates = 200;
  for (int i = 0; i < kCreates; ++i) {
    auto created = mcp.tool("sandbox_create", {{"sandbox_id", "sb" + std::to_string(i)}});
    ASSERT_FALSE(isError(created)) << i << ": " << json::serialize(created);
  }
  const auto asked = std::chrono::steady_clock::now();
  auto pong = mcp.call("ping");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(pong.contains("result")) << json::serialize(pong);
  std::printf("ping answered in %.1f ms with standard error unread\n",
              std::chrono::duration<double, std::milli>(took).count());
  auto listed = mcp.tool("sandbox_list");
  EXPECT_FALSE(isError(listed)) << json::serialize(listed);
  const std::string status = readFile("/proc/" + std::to_string(mcp.proc().pid()) + "/status");
  const auto hwm = status.find("VmHWM:");
  if (hwm != std::string::npos) {
    std::printf("stdio %s", status.substr(hwm, status.find('\n', hwm) - hwm + 1).c_str());
  }

  mcp.proc().holdStderr(false);
  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw escape reached standard error";
  const std::string failed = "zeq: cluster-default bind \"spark\" → sandbox sb0 failed: ";
  const std::string hook = "sandbox_create: post-create hook: ";
  const std::regex dropped_line(
      R"(zeq: (\d+) log lines dropped: standard error was not being read)");
  std::size_t logged = 0, dropped = 0;
  for (const auto& line : logMessages(r.err)) {
    std::smatch m;
    if (std::regex_match(line, m, dropped_line)) {
      dropped += std::stoul(m[1]);
      continue;
    }
    if (line.rfind("zeq: cluster-default bind ", 0) != 0 && line.rfind(hook, 0) != 0) continue;
    ++logged;
    EXPECT_LE(line.size(), 1100u) << line.substr(0, 200);
    EXPECT_NE(
        line.find("status=500 body=\\u001b]0;owned\\u0007\\u001b]52;c;ZWNobyBoaQ==\\u0007xxx"),
        std::string::npos)
        << line.substr(0, 200);
    EXPECT_NE(line.find("xxx [2"), std::string::npos) << line.substr(line.size() - 60);
    EXPECT_EQ(line.substr(line.size() - 16), " more bytes cut]") << line.substr(line.size() - 60);
  }
  EXPECT_EQ(logged + dropped, 2u * kCreates) << "logged " << logged << ", dropped " << dropped;
  EXPECT_GT(dropped, 0u);
  std::printf("%zu failure lines logged, %zu dropped and counted\n", logged, dropped);
  auto lines = logMessages(r.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind(failed, 0), 0u) << lines[1].substr(0, 200);
}

TEST_F(StdioTest, RuntimeToolsGoThroughTheSandboxUrl) {
  McpPipe mcp(env_);
  mcp.initialize();
  auto created = mcp.tool("sandbox_create", {{"sandbox_id", "sb3"}});
  ASSERT_FALSE(isError(created));
  const std::string url(created["structuredContent"].as_object().at("sandbox_url").as_string());
  const std::string host = url.substr(url.find("://") + 3);

  auto ran = mcp.tool("command_run", {{"sandbox_url", url}, {"command", "echo hello"}});
  ASSERT_FALSE(isError(ran)) << json::serialize(ran);
  EXPECT_EQ(ran["structuredContent"].as_object().at("output"), "hello\n");
  EXPECT_EQ(ran["structuredContent"].as_object().at("exit_code").to_number<std::int64_t>(), 0);
  auto execs = tb().requests("runtime", "POST");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(str(execs[0].at("host")), host);
  EXPECT_EQ(execs[0].at("sandbox"), "sb3");
  EXPECT_EQ(testbed::headerValues(execs[0], "X-Cluster"), std::vector<std::string>{"dev"});

  // A scripted execution stream carrying a PNG display.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJg"
      "gg==";
  json::object script{{"component", "runtime"},
                      {"method", "POST"},
                      {"path", "/v1/code/contexts/k1/exec"},
                      {"sse",
                       {{{"event", "stream"}, {"data", {{"name", "stdout"}, {"text", "hi\n"}}}},
                        {{"event", "display"}, {"data", {{"data", {{"image/png", png}}}}}},
                        {{"event", "reply"}, {"data", {{"status", "ok"}, {"execution_count", 1}}}},
                        {{"event", "done"}, {"data", json::object{}}}}}};
  tb().script(script);
  auto code = mcp.tool("code_exec", {{"sandbox_url", url}, {"context_id", "k1"}, {"code", "x"}});
  ASSERT_FALSE(isError(code)) << json::serialize(code);
  auto& content = code["content"].as_array();
  ASSERT_EQ(content.size(), 2u) << json::serialize(code);
  EXPECT_EQ(content[0].at("type"), "text");
  EXPECT_EQ(content[1].at("type"), "image");
  EXPECT_EQ(content[1].at("mimeType"), "image/png");
  EXPECT_EQ(str(content[1].at("data")), png);
  auto& result = code["structuredContent"].as_object();
  EXPECT_EQ(result.at("context_id"), "k1");
  EXPECT_EQ(result.at("status"), "ok");
  EXPECT_EQ(result.at("stdout"), "hi\n");
  EXPECT_EQ(result.at("displays").at(0).at("data").at("image/png"),
            "<image/png rendered as image #1>");
  EXPECT_NE(firstText(code).find("\\u003cimage/png rendered as image #1\\u003e"),
            std::string::npos);

  mcp.proc().closeStdin();
  EXPECT_EQ(mcp.proc().wait().code, 0);
}

// ---- A tunnel lost while serving ----

TEST_F(StdioTest, KeepsServingAcrossALostTunnel) {
  const std::string broker = tb().brokerUrl();
  const std::string port = broker.substr(broker.rfind(':') + 1);
  struct Case {
    std::string name, fault;
    json::value body;
    bool outage;                       // the first re-dial is refused: probe a call meanwhile
    std::vector<std::string> between;  // log lines between "reconnecting" and "reconnected"
  } cases[] = {
      // The connection is cut but the broker still listens: the first re-dial lands.
      {"dropped", "drop", nullptr, false, {}},
      // The broker goes away for a second: the first re-dial is refused, the next one lands.
      {"down for a second",
       "down",
       {{"ms", 1000}},
       true,
       {"zeq: reconnect attempt 1 failed: tunnel.Dial: dial 127.0.0.1:" + port +
        ": Connection refused (retry in 2s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpPipe mcp(env_);
    mcp.initialize();
    auto before = tb().tunnels(1, 5000);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_FALSE(isError(mcp.tool("sandbox_list", {})));

    tb().fault(c.fault, c.body);
    ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel session closed; reconnecting", 5s, true))
        << mcp.proc().err();
    if (c.outage) {
      auto during = mcp.tool("sandbox_list", {});
      EXPECT_TRUE(isError(during)) << json::serialize(during);
      EXPECT_NE(firstText(during).find("tunnel: session closed: no live session"),
                std::string::npos)
          << json::serialize(during);
    }

    ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel reconnected", 10s, true)) << mcp.proc().err();
    auto after = mcp.tool("sandbox_list", {});
    EXPECT_FALSE(isError(after)) << json::serialize(after);
    auto now = tb().tunnels(1, 5000);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].at("id"), before[0].at("id"));

    mcp.proc().closeStdin();
    auto r = mcp.proc().wait();
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> want = {dialLine(broker), "zeq: tunnel session closed; reconnecting"};
    want.insert(want.end(), c.between.begin(), c.between.end());
    want.push_back("zeq: tunnel reconnected");
    EXPECT_EQ(logMessages(r.err), want);
    EXPECT_TRUE(noLiveTunnel(tb()));
    tb().clearFaults();
  }
}

// Sleep and wake: the broker is frozen, so the connection is there but nothing answers on it,
// and corvane is stopped for longer than the wake threshold, so its clock-reading tick fires
// far too late, as after a laptop's sleep. Instead of waiting out keep-alive (over a minute)
// it probes the session, gives it up after the short probe and re-dials at once; the call that
// follows the broker's return succeeds.
TEST_F(StdioTest, SilentTunnelAfterAWakeIsRedialledAtOnce) {
  McpPipe mcp(env_);
  mcp.initialize();
  auto before = tb().tunnels(1, 5000);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_FALSE(isError(mcp.tool("sandbox_list", {})));
  // Long enough for a few readings of the clocks before the "sleep".
  std::this_thread::sleep_for(1500ms);

  struct Frozen {
    pid_t pid;
    bool on = true;
    void thaw() {
      if (std::exchange(on, false)) ::kill(pid, SIGCONT);
    }
    ~Frozen() { thaw(); }
  } broker{tb().pid()};
  ::kill(broker.pid, SIGSTOP);
  {
    Frozen self{mcp.proc().pid()};
    ::kill(self.pid, SIGSTOP);
    std::this_thread::sleep_for(5s);
  }
  const auto woke = std::chrono::steady_clock::now();
  ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel session did not answer after a ", 10s, true))
      << mcp.proc().err();
  std::printf("wake: session given up %lld ms after the wake\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - woke)
                                         .count()));

  const auto resumed = std::chrono::steady_clock::now();
  broker.thaw();
  ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel reconnected", 10s, true)) << mcp.proc().err();
  auto after = mcp.tool("sandbox_list", {});
  const auto took = std::chrono::steady_clock::now() - resumed;
  EXPECT_FALSE(isError(after)) << json::serialize(after);
  std::printf(
      "wake: first successful call %lld ms after the broker resumed\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  auto now = tb().tunnels(1, 5000);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].at("id"), before[0].at("id"));

  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  auto lines = logMessages(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[1].rfind("zeq: tunnel session did not answer after a ", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" pause; reconnecting")) << lines[1];
  EXPECT_EQ(lines[2], "zeq: tunnel reconnected");
}

// Its own testbed: the broker stays down past the test.
TEST(StdioOwnBroker, SignalDuringAnOutageStopsTheSupervisor) {
  testbed::Testbed tb;
  TempDir dir;
  auto cfg = tb.writeConfig(dir.path());
  McpPipe mcp({{"CORVANE_CONFIG", cfg}});
  mcp.initialize();
  ASSERT_EQ(tb.tunnels(1, 5000).size(), 1u);
  tb.fault("down", {{"ms", 20000}});
  ASSERT_TRUE(mcp.proc().waitFor("zeq: reconnect attempt 1 failed", 5s, true)) << mcp.proc().err();
  mcp.proc().signal(SIGINT);
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  auto lines = logMessages(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[1], "zeq: tunnel session closed; reconnecting");
  EXPECT_EQ(lines[2].rfind("zeq: reconnect attempt 1 failed: ", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace corvane::e2e
