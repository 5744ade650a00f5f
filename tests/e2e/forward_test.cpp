// `corvane forward` through the real binary and the testbed's broker: the argument checks, the
// banner and the loopback listener, the CONNECT exchange, bytes both ways with no half-close,
// interrupts, a broker restart, running out of descriptors, and a hundred connections at once with
// nothing left behind.

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/log_messages.hpp"
#include "e2e/run.hpp"
#include "e2e/sockets.hpp"
#include "testbed/fixture.hpp"

// gcc names an AddressSanitizer build with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ASAN_BUILD 1
#endif
#endif

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string recvAll(int fd) { return recvUpTo(fd, SIZE_MAX); }

// Whether the peer has ended the connection: end of stream or reset, within `wait`.
bool endsWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

int freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  auto a = loopback("127.0.0.1", 0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// [::1]:port, a socket bound to it (listening when `listen`), or an invalid one.
sockaddr_in6 loopback6(int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  return a;
}
Fd dial6(int port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(fd.get(), 20s);
  auto a = loopback6(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}
Fd listen6(int port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback6(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  if (::listen(fd.get(), 1) != 0) return Fd();
  return fd;
}
int boundPort(const Fd& fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}
// Whether this system has an IPv6 loopback to listen on.
bool hasIPv6Loopback() { return listen6(0).get() >= 0; }

int countFds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;  // . and ..
}

// ---- The command ----

class ForwardTest : public testbed::Fixture {
 protected:
  // Points the sandbox port at a service of the test.
  void mapPort(const std::string& sandbox, int port, const std::string& target) {
    tb().adminJson("PUT", "/admin/ports",
                   {{"sandbox", sandbox}, {"port", port}, {"target", target}});
  }

  // Starts `corvane forward args...` and waits for its banner; `port_` is the bound port.
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"forward"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(argv, env_, "", Options{.timeout = 120s}, true);
    EXPECT_TRUE(p->waitFor("press Ctrl+C to stop\n", 20s)) << p->err();
    std::smatch m;
    static const std::regex re("tcp://localhost:(\\d+) ");
    if (std::regex_search(p->out(), m, re)) port_ = std::stoi(m[1]);
    return p;
  }

  // Interrupts the command; it must end with status 0 and nothing on standard error.
  void interrupt(Process& p) {
    p.signal(SIGINT);
    auto r = p.wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
  }

  int port_ = 0;
};

TEST_F(ForwardTest, ArgumentsAreCheckedInOrder) {
  const std::string missing = dir_ / "no-such.json";
  const std::string no_broker = dir_ / "no-broker.json";
  writeFile(no_broker, R"({"app_url":"","broker_url":"","device_id":"d","cluster":"dev"})");
  const std::string no_cluster = dir_ / "no-cluster.json";
  writeFile(no_cluster, R"({"app_url":"","broker_url":"https://127.0.0.1:1","device_id":"d"})");
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int code;
    std::string err;  // exact, or a prefix when it ends in "..."
  };
  const std::string usage = "zeq: zeq forward <sandbox>:<port> [--local PORT]\n";
  const std::vector<Case> cases = {
      {{}, missing, 1, usage},
      // Several targets are checked each as the one is, and take no --local.
      {{"sb:80", "sb:81"}, missing, 1, "zeq: load config: ..."},
      {{"sb:80", "sb:81:0", "--local", "9"},
       missing,
       1,
       "zeq: --local applies to one target; give each its own as <sandbox>:<port>:<local "
       "port>\n"},
      {{"sb:80", "sb:81:x"}, missing, 1, "zeq: invalid local port \"x\"\n"},
      {{"sb:80", "sb:8080:1"}, missing, 1, "zeq: cannot forward port 8080 (runtime API)\n"},
      {{"--local"}, missing, 2, "..."},
      {{"--local", "x", "sb:80"}, missing, 2, "..."},
      {{"--nope", "sb:80"}, missing, 2, "..."},
      {{"sb"}, missing, 1, "zeq: expected sandbox:port, got \"sb\"\n"},
      {{":80"}, missing, 1, "zeq: expected sandbox:port, got \":80\"\n"},
      {{"sb:"}, missing, 1, "zeq: expected sandbox:port, got \"sb:\"\n"},
      {{"sb:0"}, missing, 1, "zeq: invalid remote port \"0\"\n"},
      {{"sb:65536"}, missing, 1, "zeq: invalid remote port \"65536\"\n"},
      {{"sb:abc"}, missing, 1, "zeq: invalid remote port \"abc\"\n"},
      {{"sb:-1"}, missing, 1, "zeq: invalid remote port \"-1\"\n"},
      {{"a:b:c"}, missing, 1, "zeq: invalid remote port \"b:c\"\n"},
      // No CONNECT can name such a sandbox: refused before anything listens.
      {{"sb 1:3000"},
       missing,
       1,
       "zeq: invalid sandbox name \"sb 1\" (letters, digits, \".\", \"-\" and \"_\" only)\n"},
      {{"sb/x:3000"},
       missing,
       1,
       "zeq: invalid sandbox name \"sb/x\" (letters, digits, \".\", \"-\" and \"_\" only)\n"},
      // Refused before the configuration is even read.
      {{"sb:8080"}, missing, 1, "zeq: cannot forward port 8080 (runtime API)\n"},
      {{"sb:80"}, missing, 1, "zeq: load config: ..."},
      {{"sb:80"}, no_broker, 1, "zeq: config has no broker_url; run `zeq init`\n"},
      {{"sb:80"}, no_cluster, 1, "zeq: no cluster set; run `zeq cluster`\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"forward"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    auto r = run(argv, {{"CORVANE_CONFIG", c.config}});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_EQ(r.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  auto r = run({"forward", "sb:80"}, {{"CORVANE_CONFIG", missing}});
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (run `zeq init` first)\n")) << r.err;
}

TEST_F(ForwardTest, ListensOnLoopbackOnlyAtTheChosenPort) {
  LoopbackService svc(echo);
  const int remote = freePort();
  mapPort("sb", remote, svc.address());
  mapPort("sb", 80, svc.address());
  const int fixed = freePort();
  struct Case {
    std::vector<std::string> args;
    int want_port;  // 0: any port the system chose
    int remote;
  };
  const std::vector<Case> cases = {
      {{fmt::format("sb:{}", remote)}, remote, remote},  // default: the remote port
      {{"--local", std::to_string(fixed), "sb:80"}, fixed, 80},
      {{"sb:80", "--local", std::to_string(fixed)}, fixed, 80},
      {{"sb:80", "--local=0"}, 0, 80},
      {{"sb:0080", "--local", "0"}, 0, 80},  // the port goes out in plain decimal
  };
  const bool ipv6 = hasIPv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    tb().clearRequests();
    auto p = start(c.args);
    if (c.want_port != 0) {
      EXPECT_EQ(port_, c.want_port);
    }
    EXPECT_GT(port_, 0);
    EXPECT_EQ(p->out(), fmt::format("zeq forward: tcp://localhost:{} \u2192 sandbox sb, port {} "
                                    "(cluster=dev)\npress Ctrl+C to stop\n",
                                    port_, c.remote));

    Fd fd = dial(port_);
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(sendAll(fd.get(), "ping"));
    EXPECT_EQ(recvUpTo(fd.get(), 4), "ping");
    // 127.0.0.2 is loopback too, but only a listener on every address would answer there.
    EXPECT_LT(dial(port_, "127.0.0.2").get(), 0);
    // "localhost" may be ::1 to the client: the same port there is the sandbox's too.
    Fd fd6;
    if (ipv6) {
      fd6 = dial6(port_);
      ASSERT_GE(fd6.get(), 0);
      ASSERT_TRUE(sendAll(fd6.get(), "pong"));
      EXPECT_EQ(recvUpTo(fd6.get(), 4), "pong");
    }

    auto log = tb().requests("connect", "CONNECT");
    ASSERT_EQ(log.size(), ipv6 ? 2u : 1u);
    for (const auto& entry : log) {
      EXPECT_EQ(entry.at("target").as_string(), fmt::format("sb:{}", c.remote));
      EXPECT_EQ(testbed::headerValues(entry, "host"),
                std::vector<std::string>{fmt::format("sb:{}", c.remote)});
      EXPECT_EQ(testbed::headerValues(entry, "x-cluster"), std::vector<std::string>{"dev"});
      EXPECT_EQ(testbed::headerNames(entry), (std::vector<std::string>{"Host", "X-Cluster"}));
    }
    fd.reset();
    fd6.reset();
    interrupt(*p);
  }
}

// Several targets: a listener each, one line each, all over the one tunnel session.
TEST_F(ForwardTest, SeveralTargetsOverOneSession) {
  LoopbackService a(echo), b(echo);
  mapPort("sb", 3000, a.address());
  mapPort("db", 5432, b.address());
  const int fixed = freePort();
  auto p = start({"sb:3000:0", fmt::format("db:5432:{}", fixed)});
  std::smatch m;
  const std::string out = p->out();
  static const std::regex re(
      "^zeq forward: tcp://localhost:(\\d+) → sandbox sb, port 3000 \\(cluster=dev\\)\n"
      "zeq forward: tcp://localhost:(\\d+) → sandbox db, port 5432 \\(cluster=dev\\)\n"
      "press Ctrl\\+C to stop\n$");
  ASSERT_TRUE(std::regex_match(out, m, re)) << out;
  EXPECT_EQ(std::stoi(m[2]), fixed);
  for (int port : {std::stoi(m[1]), fixed}) {
    Fd fd = dial(port);
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(sendAll(fd.get(), "ping"));
    EXPECT_EQ(recvUpTo(fd.get(), 4), "ping");
  }
  auto log = tb().requests("connect", "CONNECT");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("target").as_string(), "sb:3000");
  EXPECT_EQ(log[1].at("target").as_string(), "db:5432");
  EXPECT_EQ(tb().tunnels().size(), 1u) << "one session carries both";
  interrupt(*p);
}

// The port is held on both loopback addresses or not at all: someone else listening on either
// would receive connections meant for the sandbox.
TEST_F(ForwardTest, PortInUseFailsToBind) {
  LoopbackService busy(echo);
  struct Case {
    const char* name;
    int port;
    std::string address;  // as the message names it
  };
  std::vector<Case> cases = {{"127.0.0.1", busy.port(), "127.0.0.1"}};
  Fd busy6 = listen6(0);
  if (busy6.get() >= 0) cases.push_back({"::1 alone", boundPort(busy6), "[::1]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"forward", "sb:80", "--local", std::to_string(c.port)}, env_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = fmt::format("zeq: bind {}:{}: ", c.address, c.port);
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  }
}

TEST_F(ForwardTest, RefusedConnectIsReportedAndTheCommandGoesOn) {
  const int dead = freePort();  // nothing listens there: the broker answers 502
  auto p = start({"sb:" + std::to_string(dead), "--local", "0"});
  {
    Fd fd = dial(port_);
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(endsWithin(fd.get(), 20s)) << "the local connection is closed";
  }
  ASSERT_TRUE(p->waitFor("\n", 10s, true));
  EXPECT_EQ(p->err(), "zeq forward: CONNECT rejected: HTTP/1.1 502 Bad Gateway\n");

  // The next connection, once the sandbox port answers, goes through.
  LoopbackService svc(echo);
  mapPort("sb", dead, svc.address());
  Fd fd = dial(port_);
  ASSERT_TRUE(sendAll(fd.get(), "again"));
  EXPECT_EQ(recvUpTo(fd.get(), 5), "again");
  fd.reset();
  p->signal(SIGINT);
  auto r = p->wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "zeq forward: CONNECT rejected: HTTP/1.1 502 Bad Gateway\n");
}

TEST_F(ForwardTest, SandboxBytesSentWithTheAnswerArriveFirst) {
  // The broker's answer and the sandbox's first bytes leave in one write, then the stream ends.
  tb().script({{"component", "connect"},
               {"method", "CONNECT"},
               {"path", "sb:4000"},
               {"status", 200},
               {"reason", "Connection established"},
               {"framing", "none"},
               {"body", "SSH-2.0-sandbox\r\nmore bytes"},
               {"close", true}});
  // A real service that greets before the client says anything.
  LoopbackService greeter([](int fd) {
    sendAll(fd, "220 ready\r\n");
    echo(fd);
  });
  mapPort("sb", 4001, greeter.address());

  auto scripted = start({"sb:4000", "--local", "0"});
  {
    Fd fd = dial(port_);
    EXPECT_EQ(recvAll(fd.get()), "SSH-2.0-sandbox\r\nmore bytes");
  }
  interrupt(*scripted);

  auto real = start({"sb:4001", "--local", "0"});
  Fd fd = dial(port_);
  EXPECT_EQ(recvUpTo(fd.get(), 11), "220 ready\r\n");
  ASSERT_TRUE(sendAll(fd.get(), "hi"));
  EXPECT_EQ(recvUpTo(fd.get(), 2), "hi");
  fd.reset();
  interrupt(*real);
}

TEST_F(ForwardTest, ClientEndingItsSideEndsTheWholeConnection) {
  // Answers only once the client has finished sending: with a half-close that reply would
  // reach the client; here the connection is already over.
  std::atomic<bool> replied{false};
  LoopbackService late([&](int fd) {
    recvAll(fd);
    replied = sendAll(fd, "late reply");
  });
  mapPort("sb", 4002, late.address());
  auto p = start({"sb:4002", "--local", "0"});
  Fd fd = dial(port_);
  ASSERT_TRUE(sendAll(fd.get(), "request"));
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(recvAll(fd.get()), "");
  fd.reset();
  interrupt(*p);
}

TEST_F(ForwardTest, InterruptEndsRunningCopies) {
  // Streams without end in both directions.
  LoopbackService flood([](int fd) {
    std::thread drain([fd] { recvAll(fd); });
    std::string chunk = pattern(64 * 1024, 9);
    while (sendAll(fd, chunk)) {
    }
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
  });
  mapPort("sb", 4003, flood.address());
  auto p = start({"sb:4003", "--local", "0"});
  std::vector<Fd> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(dial(port_));
    ASSERT_EQ(recvUpTo(conns.back().get(), 100000).size(), 100000u);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string chunk = pattern(16 * 1024, 3);
    while (!stop && sendAll(conns[0].get(), chunk)) {
    }
  });
  p->signal(SIGINT);
  auto r = p->wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  for (auto& c : conns) {
    recvAll(c.get());  // the rest of what was under way, then the end (not a timeout)
    EXPECT_TRUE(endsWithin(c.get(), 1s));
  }
  stop = true;
  ::shutdown(conns[0].get(), SHUT_RDWR);
  writer.join();
}

// The broker restarts: the listener stays, the tunnel is re-dialled with the supervisor's
// backoff, and a connection made meanwhile waits for it: it goes through when the broker is
// back within the wait, and is closed with one line when it is not.
TEST_F(ForwardTest, SurvivesABrokerRestart) {
  LoopbackService svc(echo);
  mapPort("sb", 4004, svc.address());
  auto p = start({"sb:4004", "--local", "0"});
  auto first = tb().tunnels(1, 5000);
  ASSERT_EQ(first.size(), 1u);
  auto roundTrip = [&](const std::string& text) {
    Fd fd = dial(port_);
    if (fd.get() < 0 || !sendAll(fd.get(), text)) return std::string("(no connection)");
    return recvUpTo(fd.get(), text.size());
  };
  ASSERT_EQ(roundTrip("before"), "before");

  // Down for a moment: the first re-dial is refused, the second lands.
  tb().fault("down", {{"ms", 1000}});
  ASSERT_TRUE(p->waitFor("zeq: tunnel session closed; reconnecting", 5s, true)) << p->err();
  EXPECT_EQ(roundTrip("during"), "during") << p->err();
  ASSERT_TRUE(p->waitFor("zeq: tunnel reconnected", 5s, true)) << p->err();
  auto second = tb().tunnels(1, 5000);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].at("id"), first[0].at("id"));

  // Down for longer than a connection waits (attempts at 0, 2 and 6 s fail, 14 s lands).
  tb().fault("down", {{"ms", 12000}});
  ASSERT_TRUE(p->waitFor("zeq: reconnect attempt 1 failed", 5s, true)) << p->err();
  {
    Fd a = dial(port_);
    Fd b = dial(port_);
    ASSERT_GE(a.get(), 0) << "still accepting";
    ASSERT_GE(b.get(), 0) << "still accepting";
    EXPECT_FALSE(endsWithin(a.get(), 8s)) << "waits for the tunnel";
    EXPECT_TRUE(endsWithin(a.get(), 5s)) << "closed once the wait is over";
    EXPECT_TRUE(endsWithin(b.get(), 2s));
  }
  ASSERT_TRUE(p->waitFor("zeq: tunnel reconnected\n", 20s, true)) << p->err();
  EXPECT_EQ(roundTrip("after"), "after");

  p->signal(SIGINT);
  auto r = p->wait();
  EXPECT_EQ(r.code, 0);
  auto lines = logMessages(r.err);
  ASSERT_GE(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[0], "zeq: tunnel session closed; reconnecting");
  EXPECT_EQ(lines[1].rfind("zeq: reconnect attempt 1 failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "zeq: tunnel reconnected");
  EXPECT_EQ(lines[3], "zeq: tunnel session closed; reconnecting");
  // Two connections waited in vain: one line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "zeq forward: no tunnel to the broker for 10s; connection closed"),
            1)
      << r.err;
  EXPECT_EQ(lines.back(), "zeq: tunnel reconnected") << r.err;
}

// Out of descriptors: accepting fails with EMFILE. The command says so once, keeps its port and
// takes the waiting connections as soon as descriptors come back.
TEST_F(ForwardTest, OutOfDescriptorsWaitsInsteadOfDying) {
#if defined(CORVANE_ASAN_BUILD)
  // The sanitizer runtimes need descriptors of their own: UBSan opens a pipe to check that an
  // object's vtable is readable, and with none left it reports sound objects as broken (and
  // nothing could be symbolized for a real finding). This is judged in the builds without them.
  GTEST_SKIP() << "a sanitized build cannot run out of descriptors and still check itself";
#endif
  LoopbackService svc(echo);
  mapPort("sb", 4006, svc.address());
  auto p = start({"sb:4006", "--local", "0"});
  {
    Fd warm = dial(port_);
    ASSERT_TRUE(sendAll(warm.get(), "w"));
    ASSERT_EQ(recvUpTo(warm.get(), 1), "w");
  }
  // Room for two more descriptors: two connections are served, the rest wait in the backlog.
  // The count is taken once the warm connection's descriptor has gone.
  int held = countFds(p->pid());
  for (int round = 0, settled = 0; settled < 3 && round < 50; ++round) {
    std::this_thread::sleep_for(100ms);
    const int now = countFds(p->pid());
    settled = now == held ? settled + 1 : 0;
    held = now;
  }
  rlimit lim{static_cast<rlim_t>(held + 2), static_cast<rlim_t>(held + 2)};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  std::vector<Fd> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(dial(port_));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sendAll(conns[i].get(), "abc"));
    EXPECT_EQ(recvUpTo(conns[i].get(), 3), "abc") << i;
  }
  ASSERT_TRUE(p->waitFor("\n", 10s, true));
  // Descriptors come back: every waiting connection is served, in turn. Each answer is
  // kept ("-": the connection could not be written to) and judged once the command has
  // ended, so a failure shows how it ended and all it said.
  std::string answers;
  for (int i = 0; i < 6; ++i) {
    if (i < 2) {
      conns[i].reset();
      continue;
    }
    answers += sendAll(conns[i].get(), "xyz") ? recvUpTo(conns[i].get(), 3) : "-";
    answers += ' ';
    conns[i].reset();
  }
  p->signal(SIGINT);
  auto r = p->wait();
  EXPECT_EQ(answers, "xyz xyz xyz xyz ") << "status " << r.code << ", standard error:\n" << r.err;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "zeq forward: accept: Too many open files (retrying)\n");
}

TEST_F(ForwardTest, HundredConnectionsAtOnceIntactAndNothingLeftBehind) {
  LoopbackService svc(echo);
  mapPort("sb", 4005, svc.address());
  auto p = start({"sb:4005", "--local", "0"});
  {
    // One exchange first, so the baseline counts everything a settled forward holds.
    Fd warm = dial(port_);
    ASSERT_TRUE(sendAll(warm.get(), "w"));
    ASSERT_EQ(recvUpTo(warm.get(), 1), "w");
  }
  // Settled: the broker holds no stream of ours and the descriptor count is `want` (any
  // count when negative). Returns the count.
  auto settle = [&](int want) {
    int fds = -1;
    for (int i = 0; i < 100; ++i) {
      auto t = tb().tunnels(1, 1000);
      bool no_streams = !t.empty() && t[0].at("streams").to_number<std::int64_t>() == 0;
      fds = countFds(p->pid());
      if (no_streams && (want < 0 || fds == want)) return fds;
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  };
  const int baseline = settle(-1);
  ASSERT_GT(baseline, 0);

  // 100 connections, each echoing 640 KiB: 125 MiB across the tunnel in all.
  constexpr int kConns = 100;
  constexpr std::size_t kBytes = 640 * 1024;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      Fd fd = dial(port_);
      if (fd.get() < 0) return;
      const std::string data = pattern(kBytes, static_cast<std::uint32_t>(i));
      std::thread writer([&] { sendAll(fd.get(), data); });
      std::string back = recvUpTo(fd.get(), kBytes);
      writer.join();
      if (back == data) ++intact;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(intact, kConns);

  EXPECT_EQ(settle(baseline), baseline)
      << "streams " << json::serialize(tb().tunnels()) << ", descriptors " << countFds(p->pid())
      << " (were " << baseline << ")";
  interrupt(*p);
}

}  // namespace
}  // namespace corvane::e2e
