// Secrets the user hands the program (a value for `env set`, values for `service bind`, the
// enrollment token) go to the platform and nowhere else: not to standard output, not into a
// diagnostic, whichever way the command fails. Each case checks that the secret did reach the
// platform when the request was sent, so a case cannot pass by never sending it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::security {
namespace {

namespace json = boost::json;
using e2e::run;
using e2e::TempDir;

constexpr std::string_view kSecret = "hunter2-secret-value";

// Each case writes its own configuration.
class SecretsTest : public testbed::Fixture {
 protected:
  SecretsTest() : Fixture(std::nullopt) {}
};

TEST_F(SecretsTest, NeverInOutputOrDiagnostics) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "{app}" stands for the control plane's URL
    json::object script;            // the platform's answer; empty: none scripted
    bool dead_broker;               // the configuration points at a closed port
    std::string component;          // where the secret must have arrived; empty: nowhere
    std::string want_err;           // how the diagnostic starts
  };
  const std::string secret(kSecret);
  const std::vector<Case> cases = {
      {"env set refused",
       {"env", "set", "--sandbox", "sb1", "DB_PASSWORD", secret},
       {{"component", "provisioner"},
        {"path", "/api/sandboxes/sb1/secrets"},
        {"status", 500},
        {"body", "secret store unavailable"}},
       false,
       "provisioner",
       "zeq: status=500 secret store unavailable\n"},
      {"env set refused with a broken-off body",
       {"env", "set", "--sandbox", "sb1", "DB_PASSWORD", secret},
       {{"component", "provisioner"},
        {"path", "/api/sandboxes/sb1/secrets"},
        {"status", 500},
        {"body", "partial answer"},
        {"break_after", 7}},
       false,
       "provisioner",
       "zeq: status=500 partial\n"},
      {"env set without a broker",
       {"env", "set", "--sandbox", "sb1", "DB_PASSWORD", secret},
       {},
       true,
       "",
       "zeq: dial broker: "},
      {"one-shot service bind refused",
       {"service", "bind", "--sandbox", "sb1", "trino", "--from-env"},
       {{"component", "provisioner"},
        {"path", "/api/sandboxes/sb1/bindings"},
        {"status", 502},
        {"body", "bad gateway"}},
       false,
       "provisioner",
       "zeq: reading TRINO_URL TRINO_USER TRINO_PASSWORD from the environment for service "
       "\"trino\"\nzeq: status=502 bad gateway\n"},
      {"enrollment refused",
       {"init", "--app-url", "{app}", "--token", secret, "--name", "n"},
       {{"component", "control"}, {"status", 401}, {"body", "bad token\n"}},
       false,
       "control",
       "zeq: enroll: 401 Unauthorized: bad token\n"},
      {"enrollment answered with garbage",
       {"init", "--app-url", "{app}", "--token", secret, "--name", "n"},
       {{"component", "control"}, {"status", 200}, {"body", "{not json"}},
       false,
       "control",
       "zeq: enroll: decode response: "},
      {"enrollment to nowhere",
       {"init", "--app-url", "http://127.0.0.1:1", "--token", secret, "--name", "n"},
       {},
       false,
       "",
       "zeq: enroll: post http://127.0.0.1:1/api/v1/enroll: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().reset();
    tb().admin("DELETE", "/admin/scripts");
    if (!c.script.empty()) tb().script(c.script);
    TempDir d;
    std::string cfg = tb().writeConfig(d.path(), {.cluster = "dev"});
    if (c.dead_broker) {
      auto o = json::parse(e2e::readFile(cfg)).as_object();
      o["broker_url"] = "https://127.0.0.1:1";
      e2e::writeFile(cfg, json::serialize(o), 0600);
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "{app}") a = tb().controlUrl();
    }
    auto r = run(
        args, {{"CORVANE_CONFIG", c.name.rfind("enrollment", 0) == 0 ? d / "enrolled.json" : cfg},
               {"TRINO_URL", "http://trino.invalid"},
               {"TRINO_USER", "ann"},
               {"TRINO_PASSWORD", secret}});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.want_err, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
    if (!c.component.empty()) {
      auto sent = tb().requests(c.component, "POST");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(std::string(sent[0].at("body").as_string()).find(kSecret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane::security
