/*
 * Starts real testbed instances and checks the harness against them: the ready line and admin API,
 * the request log and scripted answers reached through raw httpRequest calls to the control URL,
 * and writeConfig with minted credentials. Each test owns its Testbed, which starts and stops
 * within that test.
 */
#include "testbed/testbed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testbed {
namespace {

namespace json = boost::json;

// A missing file yields an empty string instead of an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Default Options use TLS, so the broker URL is https. admin() does not check the status, so an
// unknown path returns 404 instead of throwing. Creating the same sandbox twice gives the same URL
// both times.
TEST(Testbed, StartsAndServesItsAdminApi) {
  Testbed tb;
  EXPECT_EQ(tb.brokerUrl().rfind("https://127.0.0.1:", 0), 0u) << tb.brokerUrl();
  auto info = tb.adminJson("GET", "/admin/info").as_object();
  EXPECT_EQ(info.at("broker_url"), json::value(tb.brokerUrl()));
  EXPECT_TRUE(std::filesystem::exists(tb.caCertPath()));
  EXPECT_TRUE(tb.requests().empty());
  EXPECT_EQ(tb.admin("GET", "/admin/nothing").status, 404);
  EXPECT_EQ(tb.createSandbox("sb1"), "http://sb-1.sandbox.invalid");
  EXPECT_EQ(tb.createSandbox("sb1"), "http://sb-1.sandbox.invalid");
}

TEST(Testbed, LogsWhatTheControlPlaneReceivedAndScriptsItsAnswers) {
  // With TLS off the broker URL is plain http. The control port is the text after the last ':' of
  // the control URL.
  Testbed tb({.tls = false, .clusters = {"c1"}, .args = {}});
  EXPECT_EQ(tb.brokerUrl().rfind("http://", 0), 0u);

  int port = std::stoi(tb.controlUrl().substr(tb.controlUrl().rfind(':') + 1));
  // Without a script, the control plane answers this enroll body with 400.
  auto r = httpRequest("127.0.0.1", port, "POST", "/api/v1/enroll", R"({"token":"t"})");
  EXPECT_EQ(r.status, 400);

  tb.script({{"component", "control"},
             {"method", "POST"},
             {"path", "/api/v1/enroll"},
             {"status", 401},
             {"body", "bad token\n"}});
  // The installed script now answers the matching request with its status and body.
  r = httpRequest("127.0.0.1", port, "POST", "/api/v1/enroll", "{}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "bad token\n");

  auto log = tb.requests("control", "POST");
  // Both requests are logged in order, and only the second is marked scripted. The expected header
  // names follow the order in which httpRequest writes them, and the lowercase lookup still finds
  // Content-Type.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("body"), json::value(R"({"token":"t"})"));
  EXPECT_EQ(log[1].at("scripted"), json::value(true));
  EXPECT_EQ(log[1].at("status"), json::value(401));
  EXPECT_EQ(headerNames(log[0]),
            (std::vector<std::string>{"Host", "Connection", "Content-Type", "Content-Length"}));
  EXPECT_EQ(headerValues(log[0], "content-type"), std::vector<std::string>{"application/json"});
  tb.clearRequests();
  EXPECT_TRUE(tb.requests().empty());
}

TEST(Testbed, WritesAConfigWithMintedCredentials) {
  Testbed tb;
  // The configuration lives under the testbed's directory, so it is removed along with it.
  auto path =
      tb.writeConfig(tb.dir() + "/home", {.device = "box", .cluster = "dev", .credentials = true});
  auto cfg = json::parse(readFile(path)).as_object();
  EXPECT_EQ(cfg.at("broker_url"), json::value(tb.brokerUrl()));
  EXPECT_EQ(cfg.at("device_id"), json::value("box"));
  EXPECT_EQ(cfg.at("cluster"), json::value("dev"));
  EXPECT_NE(readFile(std::string(cfg.at("device_cert_path").as_string())).find("BEGIN CERTIFICATE"),
            std::string::npos);
  EXPECT_NE(readFile(std::string(cfg.at("device_key_path").as_string())).find("BEGIN PRIVATE KEY"),
            std::string::npos);
  // The CA written beside the configuration must match the testbed's own CA file byte for byte.
  EXPECT_EQ(readFile(std::string(cfg.at("ca_cert_path").as_string())), readFile(tb.caCertPath()));
}

}  // namespace
}  // namespace corvane::testbed
