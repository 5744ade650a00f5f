// The one-shot call of `env set`, `deploy` and `service bind --sandbox`, and the tunnel HTTP
// client it is made with, against the testbed's broker: what is printed, what the broker sees,
// and the configurations refused before any request.

#include "cli/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/broker.hpp"
#include "cli/broker_fixture.hpp"
#include "cli/config.hpp"
#include "cli/tunnel_client.hpp"
#include "http/url.hpp"
#include "platform/client.hpp"
#include "testbed/testbed.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {
namespace {

namespace asio = boost::asio;
using testing::runAsync;

// Adds to the broker fixture a way to run one provisioner call with both output streams captured,
// so each case can compare exit status, standard output and standard error exactly.
class OneShot : public testing::Broker {
 public:
  // callProvisioner with its standard output and standard error.
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  // Capture begins before callProvisioner runs, so the result and any error line it prints both
  // land in the Outcome. The status is the exit code the command would return: 0 or 1 in the cases
  // below.
  Outcome call(ClientOp<std::string> op) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = callProvisioner(std::move(op));
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
  }
};

// Each case scripts one provisioner answer and checks how it is printed. Afterwards the test
// checks the request the broker received.
TEST_F(OneShot, ProvisionerAnswersArePrintedAsTheyMeanIt) {
  struct Case {
    const char* name;
    boost::json::object script;
    Outcome want;
  };
  // Worked cases: a 204 with no body prints "ok". A JSON body is re-printed with two-space indents
  // and keeps its own trailing newline, so the output ends in two line feeds. Plain text is
  // printed as received, plus a newline. A 404 gives exit code 1, nothing on stdout, and
  // "status=404" followed by the body on stderr.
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
    // The shared fields are added to a copy, so each case states only what differs: its status,
    // its body or both.
    boost::json::object script = c.script;
    script["component"] = "provisioner";
    script["method"] = "POST";
    script["path"] = "/api/sandboxes/s 1/secrets";  // matched against the decoded path
    tb_->script(script);
    // The fields are name, value and source, in that order. The broker is expected to receive them
    // as compact JSON with the keys sorted.
    const platform::SecretRequest body{"N", "V", "cli"};
    auto got =
        call([body](const platform::Client& c) { return c.StageSecret(nullptr, "s 1", body); });
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
  // What the broker saw: compact JSON with sorted keys, its type and length, one cluster.
  auto seen = tb_->requests("provisioner", "POST");
  // Four cases must give exactly four POSTs: each case made one request and none was repeated. All
  // four were identical, so checking the first is enough.
  ASSERT_EQ(seen.size(), 4u);
  const auto& e = seen[0];
  EXPECT_EQ(e.at("body").as_string(), R"({"name":"N","source":"cli","value":"V"})");
  EXPECT_EQ(e.at("path").as_string(), "/api/sandboxes/s 1/secrets");
  // The request names the provisioner as its host, not the broker it passes through.
  EXPECT_EQ(e.at("host").as_string(), "provisioner.corvane.invalid");
  EXPECT_EQ(testbed::headerValues(e, "Content-Type"), std::vector<std::string>{"application/json"});
  // 39 is the byte length of the compact body above. Any added whitespace or extra key would
  // change it.
  EXPECT_EQ(testbed::headerValues(e, "Content-Length"), std::vector<std::string>{"39"});
  // Only the configured cluster appears, and only once.
  EXPECT_EQ(testbed::headerValues(e, "X-Cluster"), std::vector<std::string>{"dev"});
  // Every call closed its tunnel before returning.
  EXPECT_EQ(tb_->tunnels(0, 0).size(), 0u);
}

// Binary mode writes the text byte for byte. The temporary stream is flushed and closed at the end
// of the statement.
void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each case breaks one field of a saved copy of the fixture's configuration. It expects exit code
// 1, nothing on stdout, one exact stderr line, and no request at the broker.
TEST_F(OneShot, UnusableConfigurationsFailBeforeAnyRequest) {
  std::string dir = tb_->dir() + "/bad";
  // A second device's key is a valid key, but it does not pair with the fixture's certificate.
  auto other = tb_->issueDevice("other", dir + "/other");
  // The file is framed like PEM but holds no certificate block, so the CA file yields no
  // certificate at all.
  writeText(dir + "/not-pem.crt", "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want_err;
  };
  // An empty CA path appears as nothing between "open" and the colon, as in "open : no such file
  // or directory". Each expected message also shows the order of the checks: cluster first, then
  // broker URL, then the TLS material.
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
    // Each case starts from the untouched cfg_, so earlier changes do not pile up. Save writes the
    // change to disk because callProvisioner loads the configuration itself and is not handed
    // cfg_.
    Config changed = cfg_;
    c.change(changed);
    ASSERT_TRUE(changed.Save());
    // Cleared so that the count below sees only this case's traffic.
    tb_->clearRequests();
    const platform::SecretRequest body{"k", "v", "cli"};
    auto got =
        call([body](const platform::Client& c) { return c.StageSecret(nullptr, "s1", body); });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.want_err);
    // Zero broker requests shows that each failure is found before the tunnel is dialled.
    EXPECT_EQ(tb_->requests("broker").size(), 0u);
  }
  ::setenv("CORVANE_CONFIG", (dir + "/missing.json").c_str(), 1);
  const platform::DeployRequest body{};
  auto got =
      call([body](const platform::Client& c) { return c.RequestDeploy(nullptr, "x", body); });
  EXPECT_EQ(got.status, 1);
  // Only the start of the message is compared, so whatever the loader appends after the open error
  // may vary.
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
  // The script sets no status or body, so the provisioner's default answer is printed as "ok".
  tb.script({{"component", "provisioner"}, {"path", "/api/sandboxes/s1/bindings"}});
  ::testing::internal::CaptureStdout();
  // A request without a body, which none of the commands sends today, through the core every
  // operation is written with.
  int status = callProvisioner([](const platform::Client& c) {
    // Any status below 400 is accepted. With no body, the printed result is the same "ok" as for
    // an empty answer.
    return c.exchange(
        nullptr, "POST", c.baseURL() + "/api/sandboxes/s1/bindings", std::nullopt,
        {platform::Accepts::Status::below400, platform::Accepts::Cut::failsAfterStatus});
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ok\n");
  ::unsetenv("CORVANE_CONFIG");
  EXPECT_EQ(status, 0);
  auto seen = tb.requests("provisioner", "POST");
  ASSERT_EQ(seen.size(), 1u);
  // An empty client_cn means the broker saw no client certificate.
  EXPECT_EQ(seen[0].at("client_cn").as_string(), "");
  // No body: no content type, and a length of zero rather than none.
  EXPECT_TRUE(testbed::headerValues(seen[0], "Content-Type").empty());
  EXPECT_EQ(testbed::headerValues(seen[0], "Content-Length"), std::vector<std::string>{"0"});
}

// Opens one tunnel with cfg and sends two requests through the tunnel HTTP client. The first goes
// to the provisioner with conflicting X-Cluster headers of its own. The second goes to an https
// sandbox URL. The calling test then checks what the broker recorded.
asio::awaitable<void> stampedAndPlain(Config cfg) {
  auto session = co_await openTunnel(cfg);
  // If the dial fails, the coroutine records a failure and returns. The test's counts of broker
  // requests then fail as well.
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
  // Two values that differ from cfg's cluster. The test expects the broker to see only "dev".
  req.head.headers.add("X-Cluster", "prod");
  req.head.headers.add("X-Cluster", "staging");
  // The client is sent a copy, so afterwards req shows whether sending altered the caller's own
  // headers.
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
  // No method is set. The runtime has no sandbox of this name and answers 404; its message names
  // the host, which shows the host arrived.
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

// The provisioner request must carry exactly one X-Cluster, the configured one. The runtime
// request must keep the sandbox's own host and path, even though its URL was https.
TEST_F(OneShot, RequestsCarryOneClusterAndTheirOwnHost) {
  runAsync(stampedAndPlain(cfg_));
  auto prov = tb_->requests("provisioner", "GET", "/api/sandboxes");
  ASSERT_EQ(prov.size(), 1u);
  EXPECT_EQ(testbed::headerValues(prov[0], "X-Cluster"), std::vector<std::string>{"dev"});
  auto rt = tb_->requests("runtime");
  ASSERT_EQ(rt.size(), 1u);
  EXPECT_EQ(rt[0].at("host").as_string(), "nowhere.sandbox.invalid");
  EXPECT_EQ(rt[0].at("target").as_string(), "/v1/health");
}

}  // namespace
}  // namespace corvane::cli
