// Faults injected at the broker, through the real binary against the testbed: the tunnel cut
// while a request is held, mid-answer, mid-event-stream and mid-forward; the broker down for
// several backoff rounds; a broker that stops reading or answering pings; a go-away; reset
// streams; garbage in place of an answer, on the tunnel itself and in the upgrade answer.
//
// For every fault: the call in flight ends with a clear error, nothing waits past its bound
// (the bounds here are generous and only catch hangs), `stdio` recovers once the broker is
// back, no process crashes or reports a sanitizer finding, and no file on disk is lost.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/log_messages.hpp"
#include "e2e/mcp_pipe.hpp"
#include "e2e/run.hpp"
#include "e2e/sockets.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testbed::script;

// The device's keep-alive: a ping every 15 s, answered within 60 s, so a broker that goes
// silent is given up at the latest 75 s after it went silent. The margin only absorbs a
// loaded machine.
constexpr auto kKeepAliveBound = 100s;

// The bound on a whole process under test: the slowest case waits out a keep-alive bound and
// several backoff rounds; only a hang reaches it.
constexpr auto kProcessBound = 280s;

// A sanitizer or a crash leaves its mark on standard error.
void expectNoCrashReport(const std::string& err) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                           "ThreadSanitizer", "runtime error:", "terminate called"}) {
    EXPECT_EQ(err.find(mark), std::string::npos) << mark << " in:\n" << err;
  }
}

// ---- `forward` ----

// Whether the connection ends (end of stream or reset) within `wait`; bytes still arriving
// before the end are read and dropped.
bool endsWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

// ---- The fixture: one testbed per suite, a configuration and a sandbox per test ----

class FaultsTest : public testbed::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    sandbox_url_ = tb().createSandbox("sb");
  }
  void TearDown() override { tb().clearFaults(); }

  // Waits until the testbed has logged `n` requests of a component and method (the request
  // is then held, answered or broken as scripted).
  bool requestSeen(McpPipe& mcp, const std::string& component, const std::string& method,
                   std::size_t n = 1) {
    return mcp.pumpUntil([&] { return tb().requests(component, method).size() >= n; }, 10s);
  }

  // Until the broker listens again after a "down" fault.
  void waitForBroker() {
    const int port = std::stoi(brokerPort());
    for (int i = 0; i < 200; ++i) {
      if (dial(port).get() >= 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the broker did not come back";
  }

  std::string brokerPort() {
    const std::string broker = tb().brokerUrl();
    return broker.substr(broker.rfind(':') + 1);
  }

  std::string sandbox_url_;
};

// ---- stdio: a fault hits a tool call in flight ----

struct StdioCase {
  std::string name;
  std::vector<json::object> scripts;  // installed before the call
  std::string tool;                   // the call in flight
  bool runtime;                       // the call goes to the sandbox (sandbox_url, context k1)
  std::string fault;                  // injected once the broker has the request; empty: none
  json::value fault_body;
  std::string want;   // the tool's error text contains this
  bool session_lost;  // the fault ends the session: the supervisor must re-dial
};

TEST_F(FaultsTest, StdioCallInFlightFailsClearlyAndTheNextOneSucceeds) {
  const json::object sandboxes{{"sandboxes", json::array{json::object{{"sandbox_id", "sb"}}}}};
  // An event stream broken off inside its second event, which comes a moment after the first:
  // the answer's head and first event have surely been read when the break comes.
  const std::string first_event =
      "event: stream\ndata: {\"name\":\"stdout\",\"text\":\"partial\"}\n\n";
  const json::array events{
      {{"raw", first_event}},
      {{"event", "reply"}, {"data", {{"status", "ok"}, {"execution_count", 1}}}, {"delay_ms", 300}},
      {{"event", "done"}, {"data", json::object{}}}};
  const int mid_second_event = static_cast<int>(first_event.size()) + 5;
  const StdioCase cases[] = {
      {"tunnel dropped while the broker holds the request",
       {script("provisioner", "GET", "/api/sandboxes", {{"stall", true}})},
       "sandbox_list",
       false,
       "drop",
       nullptr,
       "read response: session shutdown",
       true},
      {"tunnel reset (RST) while the broker holds the request",
       {script("provisioner", "GET", "/api/sandboxes", {{"stall", true}})},
       "sandbox_list",
       false,
       "drop",
       {{"reset", true}},
       "read response: session shutdown",
       true},
      {"tunnel dropped mid-answer",
       {script("provisioner", "GET", "/api/sandboxes",
               {{"json", sandboxes}, {"break_after", 12}, {"drop_tunnel", true}})},
       "sandbox_list",
       false,
       "",
       nullptr,
       "read response: session shutdown",
       true},
      {"tunnel dropped mid event stream",
       {script("runtime", "POST", "/v1/code/contexts/k1/exec",
               {{"sse", events}, {"break_after", mid_second_event}, {"drop_tunnel", true}})},
       "code_exec",
       true,
       "",
       nullptr,
       "session shutdown",
       true},
      {"garbage on the tunnel while the broker holds the request",
       {script("provisioner", "GET", "/api/sandboxes", {{"stall", true}})},
       "sandbox_list",
       false,
       "garbage",
       nullptr,
       "read response: session shutdown",
       true},
      {"stream reset before any answer",
       {script("provisioner", "GET", "/api/sandboxes", {{"reset", true}})},
       "sandbox_list",
       false,
       "",
       nullptr,
       "read response: stream reset",
       false},
      {"stream reset mid-answer",
       {script("provisioner", "GET", "/api/sandboxes",
               {{"json", sandboxes}, {"break_after", 12}, {"reset", true}})},
       "sandbox_list",
       false,
       "",
       nullptr,
       "read response: stream reset",
       false},
      {"stream reset mid event stream",
       {script("runtime", "POST", "/v1/code/contexts/k1/exec",
               {{"sse", events}, {"break_after", mid_second_event}, {"reset", true}})},
       "code_exec",
       true,
       "",
       nullptr,
       "stream reset",
       false},
      {"garbage instead of an HTTP answer",
       {script("provisioner", "GET", "/api/sandboxes", {{"raw", "garbage\r\n\r\n"}})},
       "sandbox_list",
       false,
       "",
       nullptr,
       "read response: malformed HTTP response \"garbage\"",
       false},
      {"answer cut off before the end of its head",
       {script("provisioner", "GET", "/api/sandboxes", {{"raw", "HTTP/1.1 200 OK\r\nContent-"}})},
       "sandbox_list",
       false,
       "",
       nullptr,
       "read response: unexpected EOF",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().clearRequests();
    McpPipe mcp(env_, kProcessBound);
    mcp.initialize();
    auto before = tb().tunnels(1, 5000);
    ASSERT_EQ(before.size(), 1u);
    for (const auto& s : c.scripts) tb().script(s);

    json::object args;
    if (c.runtime) {
      args = {{"sandbox_url", sandbox_url_}, {"context_id", "k1"}, {"code", "print(1)"}};
    }
    const int id = mcp.sendTool(c.tool, args);
    if (!c.fault.empty()) {
      ASSERT_TRUE(
          requestSeen(mcp, c.runtime ? "runtime" : "provisioner", c.runtime ? "POST" : "GET"));
      tb().fault(c.fault, c.fault_body);
    }
    // The call in flight fails, with the cause in its text, well within the keep-alive bound.
    auto failed = mcp.toolResult(id, 30s);
    EXPECT_TRUE(isError(failed)) << json::serialize(failed);
    EXPECT_TRUE(firstText(failed).ends_with(c.want)) << firstText(failed);

    if (c.session_lost) {
      EXPECT_TRUE(mcp.proc().waitFor("zeq: tunnel reconnected", 20s, true)) << mcp.proc().err();
    }
    // The next call succeeds, on a new tunnel only when the old one was lost.
    auto after = mcp.tool("sandbox_list");
    EXPECT_FALSE(isError(after)) << json::serialize(after);
    auto now = tb().tunnels(1, 5000);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].at("id") != before[0].at("id"), c.session_lost) << json::serialize(now);

    mcp.proc().closeStdin();
    auto r = mcp.proc().wait();
    EXPECT_EQ(r.code, 0);
    expectNoCrashReport(r.err);
    auto lines = logMessages(r.err);
    const auto reconnecting =
        std::count(lines.begin(), lines.end(), "zeq: tunnel session closed; reconnecting");
    EXPECT_EQ(reconnecting, c.session_lost ? 1 : 0) << r.err;
    tb().clearFaults();
    tb().admin("DELETE", "/admin/scripts");
  }
}

// A go-away: the broker takes no new streams on this session. Calls fail with the open-stream
// error, and the program moves to a new session instead of failing every call from then on.
TEST_F(FaultsTest, StdioGoAwayMovesToANewSession) {
  McpPipe mcp(env_, kProcessBound);
  mcp.initialize();
  auto before = tb().tunnels(1, 5000);
  ASSERT_EQ(before.size(), 1u);
  // A call held across the go-away still gets its answer.
  tb().script(script("provisioner", "GET", "/api/sandboxes",
                     {{"delay_ms", 500}, {"json", {{"sandboxes", json::array{}}}}}));
  const int held = mcp.sendTool("sandbox_list", {});
  ASSERT_TRUE(requestSeen(mcp, "provisioner", "GET"));
  tb().fault("goaway");
  auto answered = mcp.toolResult(held);
  EXPECT_FALSE(isError(answered)) << json::serialize(answered);

  ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel reconnected", 20s, true)) << mcp.proc().err();
  auto after = mcp.tool("sandbox_list");
  EXPECT_FALSE(isError(after)) << json::serialize(after);
  auto now = tb().tunnels(1, 5000);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].at("id"), before[0].at("id"));

  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  expectNoCrashReport(r.err);
}

// The broker stays down for two backoff rounds, answers the third dial with garbage, then
// takes the fourth. Every call meanwhile fails at once; nothing is queued or replayed.
TEST_F(FaultsTest, StdioRidesOutAnOutageOfSeveralBackoffRounds) {
  McpPipe mcp(env_, kProcessBound);
  mcp.initialize();
  ASSERT_EQ(tb().tunnels(1, 5000).size(), 1u);
  // Down for 3 s: dials at about 0 and 2 s are refused; the one at about 6 s reaches the
  // broker and gets garbage for an answer; the one at about 14 s lands.
  tb().script(script("broker", "PUT", "/tunnel", {{"raw", "SSH-2.0-garbage\r\n\r\n"}}));
  tb().fault("down", {{"ms", 3000}});
  ASSERT_TRUE(mcp.proc().waitFor("zeq: reconnect attempt 2 failed", 10s, true)) << mcp.proc().err();
  auto during = mcp.tool("sandbox_list");
  EXPECT_TRUE(isError(during));
  EXPECT_NE(firstText(during).find("tunnel: session closed: no live session"), std::string::npos)
      << firstText(during);

  ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel reconnected", 60s, true)) << mcp.proc().err();
  auto after = mcp.tool("sandbox_list");
  EXPECT_FALSE(isError(after)) << json::serialize(after);
  // Only the probe after the outage reached the provisioner.
  EXPECT_EQ(tb().requests("provisioner", "GET", "/api/sandboxes").size(), 1u);

  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  expectNoCrashReport(r.err);
  const std::string refused =
      "tunnel.Dial: dial 127.0.0.1:" + brokerPort() + ": Connection refused";
  auto lines = logMessages(r.err);
  const std::vector<std::string> want = {
      "zeq: tunnel session closed; reconnecting",
      "zeq: reconnect attempt 1 failed: " + refused + " (retry in 2s)",
      "zeq: reconnect attempt 2 failed: " + refused + " (retry in 4s)",
      "zeq: reconnect attempt 3 failed: tunnel: handshake failed: SSH-2.0-garbage (retry in 8s)",
      "zeq: tunnel reconnected",
  };
  ASSERT_EQ(lines.size(), want.size() + 1) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
}

// The broker stops reading the tunnel: no window updates, no answer to pings. An upload larger
// than the stream window waits for credit that never comes, until the keep-alive gives the
// session up; then the call fails and the supervisor re-dials.
TEST_F(FaultsTest, StdioStalledBrokerIsGivenUpByTheKeepAlive) {
  McpPipe mcp(env_, kProcessBound);
  mcp.initialize();
  ASSERT_EQ(tb().tunnels(1, 5000).size(), 1u);
  tb().fault("stall", {{"stall", true}});
  const auto start = Clock::now();
  const int id = mcp.sendTool("file_write", {{"sandbox_url", sandbox_url_},
                                             {"path", "/workspace/big.txt"},
                                             {"content", std::string(1 << 20, 'x')}});
  ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel session closed; reconnecting", kKeepAliveBound, true))
      << mcp.proc().err();
  auto failed = mcp.toolResult(id, 10s);
  EXPECT_TRUE(isError(failed)) << json::serialize(failed);
  EXPECT_LT(Clock::now() - start, kKeepAliveBound);
  tb().clearFaults();

  ASSERT_TRUE(mcp.proc().waitFor("zeq: tunnel reconnected", 30s, true)) << mcp.proc().err();
  auto after = mcp.tool("sandbox_list");
  EXPECT_FALSE(isError(after)) << json::serialize(after);
  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  expectNoCrashReport(r.err);
}

// ---- forward: a fault hits a forwarded connection or its CONNECT exchange ----

class ForwardFaultsTest : public FaultsTest {
 protected:
  std::unique_ptr<Process> startForward(const std::string& target) {
    auto p = std::make_unique<Process>(std::vector<std::string>{"forward", target, "--local", "0"},
                                       env_, "", Options{.timeout = kProcessBound}, true);
    EXPECT_TRUE(p->waitFor("press Ctrl+C to stop\n", 20s)) << p->err();
    std::smatch m;
    static const std::regex re("tcp://localhost:(\\d+) ");
    if (std::regex_search(p->out(), m, re)) port_ = std::stoi(m[1]);
    return p;
  }
  // An echo round trip through the forward.
  bool echoes(const std::string& data) {
    Fd fd = dial(port_);
    return fd.get() >= 0 && sendAll(fd.get(), data) && recvUpTo(fd.get(), data.size()) == data;
  }
  void interrupt(Process& p, const std::string& want_err) {
    p.signal(SIGINT);
    auto r = p.wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, want_err);
    expectNoCrashReport(r.err);
  }
  int port_ = 0;
};

struct ForwardCase {
  std::string name;
  json::object script;   // answers the CONNECT (no component, method or path)
  std::string fault;     // injected while a connection is being copied; empty: none
  std::string want_err;  // what the command prints for the faulty connection
  bool session_lost;
  std::string first;  // what the client receives before its connection ends
};

TEST_F(ForwardFaultsTest, FaultyConnectionEndsAndTheCommandGoesOn) {
  LoopbackService svc(echo, 0ms);
  tb().adminJson("PUT", "/admin/ports",
                 {{"sandbox", "sb"}, {"port", 4100}, {"target", svc.address()}});
  const ForwardCase cases[] = {
      {"tunnel dropped mid-forward", {}, "drop", "", true, ""},
      {"stream reset mid-forward",
       // "hello" reaches the client a moment before the reset comes, two bytes into "world".
       {{"sse", json::array{{{"raw", "hello"}}, {{"raw", "world"}, {"delay_ms", 300}}}},
        {"break_after", 7},
        {"reset", true}},
       "",
       "",
       false,
       "hello"},
      {"stream reset instead of an answer",
       {{"reset", true}},
       "",
       "zeq forward: read status line: ",
       false,
       ""},
      {"garbage instead of an answer",
       {{"raw", "garbage\r\n\r\n"}},
       "",
       "zeq forward: CONNECT rejected: garbage\n",
       false,
       ""},
      {"refusal whose reason quotes a 200",
       {{"raw", "HTTP/1.1 403 Forbidden: quota 200 exceeded\r\n\r\n<html>quota page</html>"}},
       "",
       "zeq forward: CONNECT rejected: HTTP/1.1 403 Forbidden: quota 200 exceeded\n",
       false,
       ""},
      {"answer cut off in its head",
       {{"raw", "HTTP/1.1 200 Connection established\r\nX-"}},
       "",
       "zeq forward: read headers: ",
       false,
       ""},
      {"tunnel dropped instead of an answer",
       {{"drop_tunnel", true}},
       "",
       "zeq forward: read status line: ",
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = startForward("sb:4100");
    ASSERT_TRUE(echoes("warm"));
    if (!c.script.empty()) tb().script(script("connect", "CONNECT", "sb:4100", c.script));

    Fd fd = dial(port_);
    ASSERT_GE(fd.get(), 0);
    if (!c.fault.empty()) {
      ASSERT_TRUE(sendAll(fd.get(), "ping"));
      ASSERT_EQ(recvUpTo(fd.get(), 4), "ping");
      tb().fault(c.fault);
    }
    // The faulty connection ends; the client is never left hanging.
    if (!c.first.empty()) {
      EXPECT_EQ(recvUpTo(fd.get(), c.first.size()), c.first);
    }
    EXPECT_TRUE(endsWithin(fd.get(), 20s));
    if (!c.want_err.empty() && c.want_err.back() != '\n') {
      EXPECT_TRUE(p->waitFor(c.want_err, 5s, true)) << p->err();
    }

    if (c.session_lost) {
      // The tunnel is re-dialled; a connection made meanwhile waits for it and goes through.
      ASSERT_TRUE(p->waitFor("zeq: tunnel session closed; reconnecting", 10s, true)) << p->err();
    }
    EXPECT_TRUE(echoes("after the fault"));
    p->signal(SIGINT);
    auto r = p->wait();
    EXPECT_EQ(r.code, 0);
    expectNoCrashReport(r.err);
    // The command's own lines about the connection, and the supervisor's log lines.
    std::string forward_err;
    std::vector<std::string> logged;
    for (const auto& line : logMessages(r.err)) {
      if (line.rfind("zeq forward: ", 0) == 0) {
        forward_err += line + "\n";
      } else {
        logged.push_back(line);
      }
    }
    if (c.session_lost) {
      EXPECT_EQ(logged, (std::vector<std::string>{"zeq: tunnel session closed; reconnecting",
                                                  "zeq: tunnel reconnected"}))
          << r.err;
    } else {
      EXPECT_TRUE(logged.empty()) << r.err;
    }
    if (c.want_err.empty()) {
      EXPECT_EQ(forward_err, "");
    } else if (c.want_err.back() == '\n') {
      EXPECT_EQ(forward_err, c.want_err);
    } else {
      EXPECT_EQ(forward_err.rfind(c.want_err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(forward_err.begin(), forward_err.end(), '\n'), 1) << r.err;
    }
    tb().admin("DELETE", "/admin/scripts");
  }
}

// A go-away: connections under way go on, new ones close at once, with one line for them all.
TEST_F(ForwardFaultsTest, GoAwayKeepsRunningConnections) {
  LoopbackService svc(echo, 0ms);
  tb().adminJson("PUT", "/admin/ports",
                 {{"sandbox", "sb"}, {"port", 4101}, {"target", svc.address()}});
  auto p = startForward("sb:4101");
  Fd running = dial(port_);
  ASSERT_TRUE(sendAll(running.get(), "a"));
  ASSERT_EQ(recvUpTo(running.get(), 1), "a");
  tb().fault("goaway");
  for (int i = 0; i < 2; ++i) {
    Fd refused = dial(port_);
    ASSERT_GE(refused.get(), 0);
    EXPECT_TRUE(endsWithin(refused.get(), 10s));
  }
  ASSERT_TRUE(sendAll(running.get(), "b"));
  EXPECT_EQ(recvUpTo(running.get(), 1), "b");
  interrupt(*p, "zeq forward: open stream: remote end is not accepting connections\n");
}

// The broker stops answering pings: the keep-alive ends the session, and the connection
// being copied ends with it instead of hanging; the tunnel is re-dialled.
TEST_F(ForwardFaultsTest, UnansweredPingsEndTheSessionInBoundedTime) {
  LoopbackService svc(echo, 0ms);
  tb().adminJson("PUT", "/admin/ports",
                 {{"sandbox", "sb"}, {"port", 4102}, {"target", svc.address()}});
  auto p = startForward("sb:4102");
  Fd fd = dial(port_);
  ASSERT_TRUE(sendAll(fd.get(), "a"));
  ASSERT_EQ(recvUpTo(fd.get(), 1), "a");
  const auto before = tb().tunnels(1, 5000);
  ASSERT_EQ(before.size(), 1u);
  tb().fault("pings", {{"answer", false}});
  EXPECT_TRUE(endsWithin(fd.get(), kKeepAliveBound));
  // The device closed the connection behind the session, and dialled a new one.
  ASSERT_TRUE(p->waitFor("zeq: tunnel reconnected\n", 10s, true)) << p->err();
  for (int i = 0; i < 100; ++i) {
    auto now = tb().tunnels();
    if (now.size() == 1 && now[0].at("id") != before[0].at("id")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto now = tb().tunnels();
  ASSERT_EQ(now.size(), 1u) << json::serialize(now);
  EXPECT_NE(now[0].at("id"), before[0].at("id"));
  p->signal(SIGINT);
  auto r = p->wait();
  EXPECT_EQ(r.code, 0);
  expectNoCrashReport(r.err);
  EXPECT_EQ(logMessages(r.err),
            (std::vector<std::string>{"zeq: tunnel session closed; reconnecting",
                                      "zeq: tunnel reconnected"}))
      << r.err;
}

// ---- One-shot commands: the fault hits their only request ----

struct OneShotCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  json::object script;   // full script; empty: none
  std::string fault;     // injected once the provisioner has the request
  std::string want_err;  // prefix of standard error
};

TEST_F(FaultsTest, OneShotCommandsFailClearlyAndLoseNothingOnDisk) {
  // A stored binding and the configuration must come out of every fault byte for byte.
  const std::string stored = dir_ / "services/dev/spark.json";
  writeFile(stored,
            "{\n  \"service\": \"spark\",\n  \"env\": {\n    \"SPARK_TOKEN\": \"s1\"\n  }\n}\n",
            0600);
  const std::string config_before = readFile(cfg_);
  const std::string held_secret = json::serialize(
      script("provisioner", "POST", "/api/sandboxes/sb/secrets", {{"stall", true}}));
  const json::object catalog_dropped =
      script("provisioner", "GET", "/api/catalog", {{"drop_tunnel", true}});
  const OneShotCase cases[] = {
      {"env list, tunnel dropped while held",
       {"env", "list", "--sandbox", "sb"},
       "",
       script("provisioner", "GET", "/api/sandboxes/sb/secrets", {{"stall", true}}),
       "drop",
       "zeq: get: Get \"http://provisioner.corvane.invalid/api/sandboxes/sb/secrets\": read "
       "response: session shutdown\n"},
      {"env list, garbage instead of an answer",
       {"env", "list", "--sandbox", "sb"},
       "",
       script("provisioner", "GET", "/api/sandboxes/sb/secrets", {{"raw", "garbage\r\n\r\n"}}),
       "",
       "zeq: get: Get \"http://provisioner.corvane.invalid/api/sandboxes/sb/secrets\": read "
       "response: malformed HTTP response \"garbage\"\n"},
      {"env set, tunnel dropped while held",
       {"env", "set", "--sandbox", "sb", "APP_ENV", "prod"},
       "",
       json::parse(held_secret).as_object(),
       "drop",
       "zeq: POST /api/sandboxes/sb/secrets: Post "
       "\"http://provisioner.corvane.invalid/api/sandboxes/sb/secrets\": read response: session "
       "shutdown\n"},
      {"env set, answer cut off mid-body",
       {"env", "set", "--sandbox", "sb", "APP_ENV", "prod"},
       "",
       script("provisioner", "POST", "/api/sandboxes/sb/secrets",
              {{"json", {{"name", "APP_ENV"}, {"ok", true}}},
               {"break_after", 5},
               {"drop_tunnel", true}}),
       "",
       "zeq: POST /api/sandboxes/sb/secrets: read response body: session shutdown\n"},
      // The reset may overtake the answer's head (a reset stream drops what it buffered), so
      // only the call is pinned here, not which read failed.
      {"env set, stream reset mid-body",
       {"env", "set", "--sandbox", "sb", "APP_ENV", "prod"},
       "",
       script("provisioner", "POST", "/api/sandboxes/sb/secrets",
              {{"json", {{"name", "APP_ENV"}, {"ok", true}}}, {"break_after", 5}, {"reset", true}}),
       "",
       "zeq: POST /api/sandboxes/sb/secrets: "},
      {"service bind, catalog lookup dropped",
       {"service", "bind", "spark"},
       "t2\n",
       catalog_dropped,
       "",
       "zeq: fetch catalog: Get \"http://provisioner.corvane.invalid/api/catalog?kind=service\": "
       "read response: session shutdown\n"},
      {"service list, garbage on the tunnel while held",
       {"service", "list"},
       "",
       script("provisioner", "GET", "/api/catalog", {{"stall", true}}),
       "garbage",
       "zeq: fetch catalog: Get \"http://provisioner.corvane.invalid/api/catalog?kind=service\": "
       "read response: session shutdown\n"},
      {"env list, broker down",
       {"env", "list", "--sandbox", "sb"},
       "",
       {},
       "down",
       "zeq: dial broker: tunnel.Dial: dial 127.0.0.1:" + brokerPort() + ": Connection refused\n"},
      {"env list, garbage upgrade answer",
       {"env", "list", "--sandbox", "sb"},
       "",
       script("broker", "PUT", "/tunnel", {{"raw", "garbage\r\n\r\n"}}),
       "",
       "zeq: dial broker: tunnel: handshake failed: garbage\n"},
      {"env list, upgrade refused with a 200 in its reason",
       {"env", "list", "--sandbox", "sb"},
       "",
       script("broker", "PUT", "/tunnel",
              {{"raw", "HTTP/1.1 403 Forbidden: quota 200 exceeded\r\n\r\n"}}),
       "",
       "zeq: dial broker: tunnel: handshake failed: HTTP/1.1 403 Forbidden: quota 200 exceeded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().clearRequests();
    if (!c.script.empty()) tb().script(c.script);
    if (c.fault == "down") tb().fault("down", {{"ms", 3000}});
    Process p(c.args, env_, c.input, Options{.timeout = 60s});
    if (!c.fault.empty() && c.fault != "down") {
      const std::string method(c.script.at("method").as_string());
      bool seen = false;
      for (int i = 0; i < 500 && !seen; ++i) {
        p.waitFor("\x01", 20ms);
        seen = !tb().requests("provisioner", method).empty();
      }
      ASSERT_TRUE(seen);
      tb().fault(c.fault);
    }
    auto r = p.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    if (c.want_err.back() == '\n') {
      EXPECT_EQ(r.err, c.want_err);
    } else {
      EXPECT_EQ(r.err.rfind(c.want_err, 0), 0u) << r.err;
    }
    expectNoCrashReport(r.err);
    EXPECT_EQ(readFile(cfg_), config_before);
    EXPECT_EQ(readFile(stored),
              "{\n  \"service\": \"spark\",\n  \"env\": {\n    \"SPARK_TOKEN\": \"s1\"\n  }\n}\n");
    EXPECT_FALSE(exists(stored + ".tmp"));
    tb().clearFaults();
    tb().admin("DELETE", "/admin/scripts");
    if (c.fault == "down") waitForBroker();
  }
}

// A runtime that takes a call with a timeout and never answers it: a shell command held, a code
// execution whose event stream only ever sends comments. The call ends at its timeout plus the
// margin with an error that says so, and the session serves the next call.
TEST_F(FaultsTest, ToolCallsPastTheirDeadlineEndWithAnError) {
  struct Case {
    const char* tool;
    json::object script;
    std::string want;
  };
  const Case cases[] = {
      {"command_run", script("runtime", "POST", "/v1/shell/exec", {{"stall", true}}),
       "command timed out after 16 s (its timeout of 1 s and 15 s for the runtime's answer)"},
      {"code_exec",
       script("runtime", "POST", "/v1/code/contexts/k1/exec",
              {{"sse", json::array{{{"raw", ": still here\n\n"}, {"delay_ms", 2000}}}},
               {"repeat", -1}}),
       "code execution timed out after 16 s (its timeout of 1 s and 15 s for the runtime's "
       "answer); the execution was interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    McpPipe mcp(env_, kProcessBound);
    mcp.initialize();
    tb().script(c.script);
    json::object args{{"sandbox_url", sandbox_url_}, {"timeout", 1}};
    if (std::string_view(c.tool) == "code_exec") {
      args["context_id"] = "k1";
      args["code"] = "print(1)";
    } else {
      args["command"] = "true";
    }
    const int id = mcp.sendTool(c.tool, args);
    auto failed = mcp.toolResult(id, 90s);
    EXPECT_TRUE(isError(failed)) << json::serialize(failed);
    EXPECT_EQ(firstText(failed), c.want);
    auto after = mcp.tool("sandbox_list");
    EXPECT_FALSE(isError(after)) << json::serialize(after);
    mcp.proc().closeStdin();
    auto r = mcp.proc().wait();
    EXPECT_EQ(r.code, 0);
    expectNoCrashReport(r.err);
    tb().admin("POST", "/admin/faults/release");
    tb().admin("DELETE", "/admin/scripts");
  }
}

// A broker that takes a one-shot command's request and never answers: the command gives up at
// its deadline (here shortened to 1 s) with the call and "timed out after 1 s".
TEST_F(FaultsTest, OneShotCommandsGiveUpAtTheirDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string method, path;  // the request the broker holds
    std::string want_err;
    std::string want_out = "";  // what the command prints before it calls
  };
  const std::vector<Case> cases = {
      {"env list",
       {"env", "list", "--sandbox", "sb"},
       "GET",
       "/api/sandboxes/sb/secrets",
       "zeq: get: timed out after 1 s\n"},
      {"env set",
       {"env", "set", "--sandbox", "sb", "APP_ENV", "prod"},
       "POST",
       "/api/sandboxes/sb/secrets",
       "zeq: POST /api/sandboxes/sb/secrets: timed out after 1 s\n"},
      {"deploy",
       {"deploy", "--sandbox", "sb"},
       "POST",
       "/api/sandboxes/sb/deploy",
       "zeq: POST /api/sandboxes/sb/deploy: timed out after 1 s\n",
       "zeq deploy: sandbox=sb\n"},
      {"service list",
       {"service", "list"},
       "GET",
       "/api/catalog*",
       "zeq: fetch catalog: timed out after 1 s\n"},
  };
  Env env = env_;
  env["CORVANE_ONESHOT_DEADLINE"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().clearRequests();
    tb().script(script("provisioner", c.method, c.path, {{"stall", true}}));
    auto r = run(c.args, env, "", Options{.timeout = 60s});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(tb().requests("provisioner", c.method).size(), 1u);
    expectNoCrashReport(r.err);
    tb().admin("POST", "/admin/faults/release");
    tb().admin("DELETE", "/admin/scripts");
  }
}

}  // namespace
}  // namespace corvane::e2e
