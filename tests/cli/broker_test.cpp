// The command-level tunnel pieces: the JSON re-indenter of the one-shot call and the cluster
// stamp; then the same pieces against the testbed's broker: device TLS, requests on the wire, the
// one-shot provisioner call and reconnecting while the broker is down.
#include "cli/broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/config.hpp"
#include "log/log.hpp"
#include "testbed/testbed.hpp"
#include "tunnel/reconnect.hpp"

namespace corvane::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- indentJSON -----------------------------------------------------------------------------

TEST(IndentJSON, KeepsTokensAndTrailingSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Object", R"({"a":1,"b":[true,null]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
      {"EmptyContainersStayOnOneLine", R"({"o":{},"a":[ ]})", "{\n  \"o\": {},\n  \"a\": []\n}"},
      {"TrailingLineFeedKept", "{\"a\":1}\n", "{\n  \"a\": 1\n}\n"},
      {"LeadingSpaceDropped", " \n[1]", "[\n  1\n]"},
      // Numbers, escapes and key order as sent: no precision lost, no re-escaping.
      {"TokensUntouched", R"({"z":12345678901234567890123,"a":1.50,"s":"x\u00e9 \"q\" , : {"})",
       "{\n  \"z\": 12345678901234567890123,\n  \"a\": 1.50,\n  \"s\": \"x\\u00e9 \\\"q\\\" , : "
       "{\"\n}"},
      {"Scalar", "\"hi\"", "\"hi\""},
      {"NotJSON", "plain text", std::nullopt},
      {"TwoValues", "{} {}", std::nullopt},
      {"CutShort", "{\"a\":", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indentJSON(c.in), c.want) << c.name;
  }
}

// --- clusterStampedRT -----------------------------------------------------------------------

struct Recorder final : http::Transport {
  std::vector<std::string> seen;
  asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    for (auto v : req.head.headers.values("X-Cluster")) seen.emplace_back(v);
    co_return Error("recorded");
  }
};

asio::awaitable<void> stampTwice(clusterStampedRT* rt, http::OutgoingRequest* req) {
  auto r = co_await rt->RoundTrip(*req);
  EXPECT_EQ(r.error().message(), "recorded");
  co_await rt->RoundTrip(*req);
}

TEST(ClusterStamp, ReplacesEveryValueOnACopyOnly) {
  auto rec = std::make_shared<Recorder>();
  clusterStampedRT rt(rec, "dev");
  http::OutgoingRequest req;
  req.head.headers.add("x-cluster", "prod");
  req.head.headers.add("X-Cluster", "staging");
  asio::io_context io;
  asio::co_spawn(io, stampTwice(&rt, &req), asio::detached);
  io.run();
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"dev", "dev"}));
  EXPECT_EQ(req.head.headers.values("X-Cluster").size(), 2u);
  EXPECT_EQ(req.head.headers.get("X-Cluster"), "prod");
}

// --- Against the testbed --------------------------------------------------------------------

// Runs `body` on a fresh io_context; the sessions' own tasks never let it run dry, so it stops
// once the body is done.
void runAsync(asio::awaitable<void> body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(60s);
  EXPECT_TRUE(done) << "did not finish";
}

class Broker : public ::testing::Test {
 public:
  static void SetUpTestSuite() { tb_ = new testbed::Testbed(); }
  static void TearDownTestSuite() {
    delete tb_;
    tb_ = nullptr;
  }
  void SetUp() override {
    tb_->reset();
    config_path_ = tb_->writeConfig(tb_->dir() + "/home");
    ::setenv("CORVANE_CONFIG", config_path_.c_str(), 1);
    cfg_ = LoadConfig().config.value();
  }
  void TearDown() override { ::unsetenv("CORVANE_CONFIG"); }

  // callProvisioner with its standard output and standard error.
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome call(std::string method, std::string path, std::optional<boost::json::value> body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = callProvisioner(std::move(method), std::move(path), std::move(body));
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
  }

  static testbed::Testbed* tb_;
  std::string config_path_;
  Config cfg_;
};
testbed::Testbed* Broker::tb_ = nullptr;

TEST_F(Broker, ProvisionerAnswersArePrintedAsTheyMeanIt) {
  struct Case {
    const char* name;
    boost::json::object script;
    Outcome want;
  };
  const Case cases[] = {
      {"EmptyIsOk", {{"status", 204}}, {0, "ok\n", ""}},
      {"JsonIndentedWithItsLineFeed",
       {{"body", "{\"status\":\"queued\",\"steps\":[1,2],\"meta\":{}}\n"}},
       {0,
        "{\n  \"status\": \"queued\",\n  \"steps\": [\n    1,\n    2\n  ],\n  \"meta\": {}\n}\n\n",
        ""}},
      {"TextAsItCame", {{"body", "deploying\tnow"}}, {0, "deploying\tnow\n", ""}},
      {"NotFound",
       {{"status", 404}, {"body", "{\"message\":\"no sandbox\"}\n"}},
       {1, "", "zeq: status=404 {\"message\":\"no sandbox\"}\n\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object script = c.script;
    script["component"] = "provisioner";
    script["method"] = "POST";
    script["path"] = "/api/sandboxes/s 1/deploy";  // matched against the decoded path
    tb_->script(script);
    auto got =
        call("POST", "/api/sandboxes/s%201/deploy", boost::json::object{{"b", 1}, {"a", "x"}});
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
  // What the broker saw: compact JSON with sorted keys, its type and length, one cluster.
  auto seen = tb_->requests("provisioner", "POST");
  ASSERT_EQ(seen.size(), 4u);
  const auto& e = seen[0];
  EXPECT_EQ(e.at("body").as_string(), R"({"a":"x","b":1})");
  EXPECT_EQ(e.at("path").as_string(), "/api/sandboxes/s 1/deploy");
  EXPECT_EQ(e.at("host").as_string(), "provisioner.corvane.invalid");
  EXPECT_EQ(testbed::headerValues(e, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(testbed::headerValues(e, "Content-Length"), std::vector<std::string>{"15"});
  EXPECT_EQ(testbed::headerValues(e, "X-Cluster"), std::vector<std::string>{"dev"});
  // Every call closed its tunnel before returning.
  EXPECT_EQ(tb_->tunnels(0, 0).size(), 0u);
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(Broker, UnusableConfigurationsFailBeforeAnyRequest) {
  std::string dir = tb_->dir() + "/bad";
  auto other = tb_->issueDevice("other", dir + "/other");
  writeText(dir + "/not-pem.crt", "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want_err;
  };
  const Case cases[] = {
      {"NoCluster", [](Config& c) { c.Cluster.clear(); },
       "zeq: dial broker: no cluster set; run `zeq cluster use <name>`\n"},
      {"NoBroker", [](Config& c) { c.BrokerURL.clear(); },
       "zeq: dial broker: config has no broker_url; run `zeq init`\n"},
      {"EmptyCaPath", [](Config& c) { c.CACertPath.clear(); },
       "zeq: dial broker: build client TLS: read CA cert: open : no such file or directory\n"},
      {"CaWithoutCertificates", [&](Config& c) { c.CACertPath = dir + "/not-pem.crt"; },
       "zeq: dial broker: build client TLS: " + dir + "/not-pem.crt: no PEM certificates found\n"},
      {"KeyOfAnotherDevice", [&](Config& c) { c.DeviceKeyPath = other.key_path; },
       "zeq: dial broker: build client TLS: load device cert/key: tls: private key does not "
       "match public key\n"},
      {"MissingCert", [&](Config& c) { c.DeviceCertPath = dir + "/absent.crt"; },
       "zeq: dial broker: build client TLS: load device cert/key: open " + dir +
           "/absent.crt: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config changed = cfg_;
    c.change(changed);
    ASSERT_TRUE(changed.Save());
    tb_->clearRequests();
    auto got = call("POST", "/api/sandboxes/s1/secrets", boost::json::object{{"k", "v"}});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.want_err);
    EXPECT_EQ(tb_->requests("broker").size(), 0u);
  }
  ::setenv("CORVANE_CONFIG", (dir + "/missing.json").c_str(), 1);
  auto got = call("POST", "/api/x", std::nullopt);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("zeq: load config: open " + dir + "/missing.json")) << got.err;
}

// Without credential paths the tunnel is dialled without a client certificate: plain http to
// a broker that asks for none.
TEST(BrokerWithoutTLS, ConfigurationWithoutCredentialsStillCalls) {
  testbed::Options plain;
  plain.tls = false;
  testbed::Testbed tb(plain);
  testbed::ConfigOptions no_credentials;
  no_credentials.credentials = false;
  auto path = tb.writeConfig(tb.dir() + "/home", no_credentials);
  ::setenv("CORVANE_CONFIG", path.c_str(), 1);
  tb.script({{"component", "provisioner"}, {"path", "/api/sandboxes/s1/bindings"}});
  testing::internal::CaptureStdout();
  int status = callProvisioner("POST", "/api/sandboxes/s1/bindings", std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ok\n");
  ::unsetenv("CORVANE_CONFIG");
  EXPECT_EQ(status, 0);
  auto seen = tb.requests("provisioner", "POST");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("client_cn").as_string(), "");
  // No body: no content type, and a length of zero rather than none.
  EXPECT_TRUE(testbed::headerValues(seen[0], "Content-Type").empty());
  EXPECT_EQ(testbed::headerValues(seen[0], "Content-Length"), std::vector<std::string>{"0"});
}

asio::awaitable<void> stampedAndPlain(Config cfg) {
  auto session = co_await openTunnel(cfg);
  if (!session) {
    ADD_FAILURE() << session.error().message();
    co_return;
  }
  auto client = newTunnelHTTPClient(tunnel::NewRoundTripper(*session), cfg.Cluster);

  // A caller's own X-Cluster never reaches the broker, and the caller's request keeps it.
  http::OutgoingRequest req;
  req.head.method = "GET";
  req.head.url =
      http::parseUrl(std::string(tunnel::kPlaceholderBaseURL) + "/api/sandboxes").value();
  req.head.headers.add("X-Cluster", "prod");
  req.head.headers.add("X-Cluster", "staging");
  http::OutgoingRequest copy = req;
  auto r = co_await client->send(std::move(copy));
  EXPECT_TRUE(r) << r.error().message();
  if (r) {
    EXPECT_EQ(r->status_code, 200);
    co_await r->body->close();
  }
  EXPECT_EQ(req.head.headers.values("X-Cluster").size(), 2u);

  // An https sandbox URL travels as plain HTTP inside the tunnel, its host in the Host header.
  http::OutgoingRequest sb;
  sb.head.url = http::parseUrl("https://nowhere.sandbox.invalid/v1/health").value();
  auto s = co_await client->send(std::move(sb));
  EXPECT_TRUE(s) << s.error().message();
  if (s) {
    EXPECT_EQ(s->status_code, 404);
    std::string text;
    co_await http::readAll(*s->body, text);
    EXPECT_NE(text.find("no sandbox at nowhere.sandbox.invalid"), std::string::npos) << text;
    co_await s->body->close();
  }
  (*session)->close();
}

TEST_F(Broker, RequestsCarryOneClusterAndTheirOwnHost) {
  runAsync(stampedAndPlain(cfg_));
  auto prov = tb_->requests("provisioner", "GET", "/api/sandboxes");
  ASSERT_EQ(prov.size(), 1u);
  EXPECT_EQ(testbed::headerValues(prov[0], "X-Cluster"), std::vector<std::string>{"dev"});
  auto rt = tb_->requests("runtime");
  ASSERT_EQ(rt.size(), 1u);
  EXPECT_EQ(rt[0].at("host").as_string(), "nowhere.sandbox.invalid");
  EXPECT_EQ(rt[0].at("target").as_string(), "/v1/health");
}

// The supervisor against a broker that goes away: the log it writes, the pauses it takes,
// requests during and after the outage.
struct Outage {
  testbed::Testbed* tb = nullptr;
  Config cfg;
  ContextPtr ctx;
  std::shared_ptr<tunnel::RoundTripper> rt;
  std::shared_ptr<http::Client> client;
  std::vector<std::string> lines;
  int pauses = 0;
  std::string during;  // the error of a request made while the broker is down
  bool loop_done = false;
};

asio::awaitable<int> getSandboxes(Outage* o) {
  http::OutgoingRequest req;
  req.head.url =
      http::parseUrl(std::string(tunnel::kPlaceholderBaseURL) + "/api/sandboxes").value();
  auto r = co_await o->client->send(std::move(req));
  if (!r) {
    o->during = r.error().message();
    co_return 0;
  }
  co_await r->body->close();
  co_return r->status_code;
}

asio::awaitable<void> shortPause(Outage* o, std::chrono::nanoseconds d) {
  if (o->pauses++ == 0) co_await getSandboxes(o);
  asio::steady_timer t(co_await asio::this_coro::executor, d / 1000);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> waitFor(const std::function<bool()>& cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !cond(); ++i) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> runLoop(Outage* o, tunnel::tunnelSession first, tunnel::DialConfig dc) {
  tunnel::DialFunc dial = [dc](ContextPtr c) { return tunnel::Dial(std::move(c), dc); };
  tunnel::ReconnectHooks hooks{[o](std::chrono::nanoseconds d) { return shortPause(o, d); }, {}};
  co_await tunnel::reconnectLoop(o->ctx, std::move(first), o->rt, std::move(dial),
                                 std::move(hooks));
  o->loop_done = true;
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

asio::awaitable<void> outageAndRecovery(Outage* o) {
  auto ex = co_await asio::this_coro::executor;
  o->ctx = Context::make(ex);
  auto dc = deviceDialConfig(o->cfg).value();
  auto first = co_await tunnel::Dial(o->ctx, dc);
  if (!first) {
    ADD_FAILURE() << first.error().message();
    co_return;
  }
  o->rt = tunnel::NewRoundTripper(*first);
  o->client = newTunnelHTTPClient(o->rt, o->cfg.Cluster);
  asio::co_spawn(ex, runLoop(o, tunnel::watchSession(*first), dc), asio::detached);
  EXPECT_EQ(co_await getSandboxes(o), 200);

  for (int outage = 0; outage < 2; ++outage) {
    o->lines.clear();
    o->pauses = 0;
    o->during.clear();
    o->tb->fault("down", boost::json::object{{"ms", 300}});
    co_await waitFor([o] { return has(o->lines, "zeq: tunnel reconnected"); });
    EXPECT_EQ(co_await getSandboxes(o), 200);

    const auto& l = o->lines;
    if (l.size() < 3) {
      ADD_FAILURE() << "outage " << outage << ": too few log lines";
      co_return;
    }
    EXPECT_EQ(l.front(), "zeq: tunnel session closed; reconnecting");
    EXPECT_EQ(l.back(), "zeq: tunnel reconnected");
    const char* pauses[] = {"2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s", "4m16s", "5m0s"};
    for (std::size_t i = 1; i + 1 < l.size(); ++i) {
      std::string prefix = fmt::format("zeq: reconnect attempt {} failed: tunnel.Dial: dial ", i);
      std::string suffix = fmt::format(" (retry in {})", pauses[std::min<std::size_t>(i - 1, 8)]);
      EXPECT_TRUE(l[i].starts_with(prefix) && l[i].ends_with(suffix)) << l[i];
    }
    EXPECT_EQ(o->during,
              "Get \"http://provisioner.corvane.invalid/api/sandboxes\": tunnel: "
              "session closed: no live session");
  }

  // Shutting down: cancel, then close what is held. Nothing more is logged.
  o->lines.clear();
  o->ctx->cancel();
  o->rt->Session()->close();
  co_await waitFor([o] { return o->loop_done; });
  EXPECT_TRUE(o->loop_done);
  EXPECT_TRUE(o->lines.empty());
}

// Lets go of the session, the client and the context before the test's io_context goes: their
// timers belong to it.
asio::awaitable<void> outageAndRecoveryThenRelease(Outage* o) {
  co_await outageAndRecovery(o);
  o->client.reset();
  o->rt.reset();
  o->ctx.reset();
}

TEST_F(Broker, ReconnectsAfterOutagesAndStopsQuietly) {
  Outage o;
  o.tb = tb_;
  o.cfg = cfg_;
  log::setOutput([&o](std::string_view line) {
    auto at = line.find(".cpp:");
    auto msg = line.substr(line.find(": ", at) + 2);
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    o.lines.emplace_back(msg);
  });
  runAsync(outageAndRecoveryThenRelease(&o));
  log::resetOutput();
}

}  // namespace
}  // namespace corvane::cli
