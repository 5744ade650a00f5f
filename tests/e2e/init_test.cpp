// `corvane init` through the real binary against the testbed's control plane: the request it
// sends, the files it leaves and their modes, the summary, and what a later command can do
// with the credentials.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <optional>
#include <regex>

#include "e2e/pty.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;

class InitTest : public testbed::Fixture {
 protected:
  InitTest() : Fixture(std::nullopt) {}

  // Scripts the control plane's next enrollment answer.
  void scriptEnroll(int status, json::object answer) {
    answer["status"] = status;
    tb().script(testbed::script("control", "POST", "/api/v1/enroll", std::move(answer)));
  }
};

json::object parseObject(const std::string& text) { return json::parse(text).as_object(); }

TEST_F(InitTest, EnrollsThenListsClustersOverMutualTLSAndOpensATunnel) {
  TempDir d;
  const std::string dir = d / "conf";
  const std::string cfg = dir + "/corvane.json";
  Env env{{"CORVANE_CONFIG", cfg}};

  // Two trailing slashes go; the name is used as given.
  auto r = run({"init", "--app-url", tb().controlUrl() + "//", "--token", tb().enrollToken(),
                "--name", "My.Box"},
               env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  std::regex summary(
      "corvane config written to (.*)\n"
      "  app:     (.*)\n"
      "  bridge:  (.*)\n"
      "  device:  (.*)\n"
      "  cert:    (.*) \\(valid until (.+)\\)\n"
      "\n"
      "Next: run `corvane cluster` to pick a target cluster, then point your AI client at "
      "`corvane stdio`.\n");
  ASSERT_TRUE(std::regex_match(r.out, m, summary)) << r.out;
  EXPECT_EQ(m[1], cfg);
  EXPECT_EQ(m[2], tb().controlUrl());
  EXPECT_EQ(m[3], tb().brokerUrl());
  EXPECT_EQ(m[4], "My.Box");
  EXPECT_EQ(m[5], dir + "/device.crt");

  // The request: the token and a CSR, to the path after the stripped slashes.
  auto reqs = tb().requests("control", "POST");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("path").as_string(), "/api/v1/enroll");
  EXPECT_EQ(reqs[0].at("status").as_int64(), 200);
  auto sent = parseObject(std::string(reqs[0].at("body").as_string()));
  EXPECT_EQ(sent.at("token").as_string(), tb().enrollToken());
  EXPECT_EQ(
      std::string(sent.at("csr_pem").as_string()).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0),
      0u);
  EXPECT_EQ(testbed::headerValues(reqs[0], "Content-Type"),
            std::vector<std::string>{"application/json"});

  // Files and modes.
  EXPECT_EQ(fileMode(dir), 0700);
  for (const char* f : {"device.crt", "device.key", "ca.crt", "corvane.json"}) {
    EXPECT_EQ(fileMode(dir + "/" + f), 0600) << f;
    EXPECT_FALSE(exists(dir + "/" + f + ".tmp")) << f;
  }
  EXPECT_EQ(readFile(dir + "/device.key").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(readFile(cfg),
            "{\n"
            "  \"app_url\": \"" +
                tb().controlUrl() +
                "\",\n"
                "  \"broker_url\": \"" +
                tb().brokerUrl() +
                "\",\n"
                "  \"device_id\": \"My.Box\",\n"
                "  \"device_cert_path\": \"" +
                dir +
                "/device.crt\",\n"
                "  \"device_key_path\": \"" +
                dir +
                "/device.key\",\n"
                "  \"ca_cert_path\": \"" +
                dir +
                "/ca.crt\"\n"
                "}\n");

  // The new certificate opens the broker's cluster list, straight and without tunnel headers.
  auto ls = run({"cluster", "ls"}, env);
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("dev"), std::string::npos);
  auto listed = tb().requests("broker", "GET", "/api/clusters");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("client_cn").as_string(), "device-My.Box");
  EXPECT_TRUE(testbed::headerValues(listed[0], "X-Cluster").empty());
  EXPECT_TRUE(testbed::headerValues(listed[0], "X-Device-ID").empty());

  // And a tunnel command works with it.
  ASSERT_EQ(run({"cluster", "use", "dev"}, env).code, 0);
  tb().createSandbox("sb1");
  auto dep = run({"deploy", "--sandbox", "sb1"}, env);
  EXPECT_EQ(dep.code, 0) << dep.err;
  auto deploys = tb().requests("provisioner", "POST", "/api/sandboxes/sb1/deploy");
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].at("client_cn").as_string(), "device-My.Box");
}

TEST_F(InitTest, PromptsForWhatTheFlagsLeaveOut) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  // Leading blanks of a typed token are part of it; trailing blanks and the CR are not.
  tb().adminJson("POST", "/admin/tokens", {{"token", "  tok-1"}});
  auto r = run({"init", "--name", "box"}, {{"CORVANE_CONFIG", cfg}},
               tb().controlUrl() + "/\n  tok-1  \r\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "corvane app URL (e.g. https://app.corvane.dev): enrollment token: ");
  auto reqs = tb().requests("control", "POST");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(parseObject(std::string(reqs[0].at("body").as_string())).at("token").as_string(),
            "  tok-1");
  EXPECT_NE(readFile(cfg).find("\"app_url\": \"" + tb().controlUrl() + "\""), std::string::npos);
}

// On a terminal the token is read with echo off; echo goes off, and what was typed ahead is
// dropped, before its label shows, so a token pasted early is neither shown nor mistaken.
TEST_F(InitTest, OnATerminalTheTokenIsReadHidden) {
  TempDir d;
  const std::string token = tb().enrollToken();
  PtyProcess p({"init", "--name", "box"}, {{"CORVANE_CONFIG", d / "corvane.json"}});
  // The app URL and a line typed ahead of the token's prompt, in one go.
  p.send(tb().controlUrl() + "\ntyped-ahead\n");
  ASSERT_TRUE(p.waitFor("enrollment token: ")) << p.output();
  EXPECT_FALSE(p.echoOn()) << "echo must be off when the label shows";
  p.send(token + "  \n");
  auto r = p.wait();
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.echo_after);
  EXPECT_EQ(r.output.find(token), std::string::npos) << r.output;
  auto reqs = tb().requests("control", "POST");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(parseObject(std::string(reqs[0].at("body").as_string())).at("token").as_string(),
            token);
}

TEST_F(InitTest, AppURLFromTheEnvironmentAsksNothing) {
  TempDir d;
  auto r = run({"init", "--token", tb().enrollToken(), "--name", "box"},
               {{"CORVANE_CONFIG", d / "corvane.json"}, {"CORVANE_APP_URL", tb().controlUrl()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(InitTest, MissingAnswersAndFlagErrors) {
  TempDir d;
  Env env{{"CORVANE_CONFIG", d / "corvane.json"}};
  auto no_url = run({"init"}, env, "");
  EXPECT_EQ(no_url.code, 1);
  EXPECT_EQ(no_url.err,
            "corvane app URL (e.g. https://app.corvane.dev): "
            "zeq: corvane app URL is required (--app-url or CORVANE_APP_URL)\n");
  auto no_token = run({"init", "--app-url", tb().controlUrl()}, env, "\n");
  EXPECT_EQ(no_token.code, 1);
  EXPECT_EQ(no_token.err,
            "enrollment token: zeq: enrollment token is required (--token or paste at prompt)\n");
  auto bad_flag = run({"init", "--bogus"}, env);
  EXPECT_EQ(bad_flag.code, 2);
  EXPECT_NE(bad_flag.err.find("Usage of corvane init:"), std::string::npos);
  EXPECT_TRUE(tb().requests("control").empty());
  EXPECT_FALSE(exists(d / "corvane.json"));
}

TEST_F(InitTest, RefusedOrIncompleteAnswersWriteNothing) {
  struct Case {
    const char* name;
    int status;
    json::object answer;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"refused", 401, {{"body", "bad token\n"}}, "zeq: enroll: 401 Unauthorized: bad token\n"},
      {"no CA",
       200,
       {{"json", {{"device_cert_pem", "CERT"}, {"ca_cert_pem", ""}, {"bridge_url", "x"}}}},
       "zeq: enroll response missing cert or ca\n"},
      {"not JSON", 200, {{"body", "<html>"}}, "zeq: enroll: decode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dir = d / "conf";
    scriptEnroll(c.status, c.answer);
    auto r = run({"init", "--app-url", tb().controlUrl(), "--token", "t", "--name", "n"},
                 {{"CORVANE_CONFIG", dir + "/corvane.json"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, c.want_err.size()), c.want_err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(dir)) << "nothing reaches the disk before the CSR is accepted";
  }
}

TEST_F(InitTest, KeepsOnlyTheClusterOfThePreviousConfiguration) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  writeFile(cfg, R"({"app_url":"old","broker_url":"old","device_id":"old","cluster":"c1"})");
  // A reply without bridge_url is taken as it is: an empty broker URL.
  scriptEnroll(200, {{"json",
                      {{"device_cert_pem", "CERT\n"},
                       {"ca_cert_pem", "CA\n"},
                       {"expires_at", "2030-01-01T00:00:00Z"}}}});
  auto r = run({"init", "--app-url", tb().controlUrl(), "--token", "t", "--name", "n"},
               {{"CORVANE_CONFIG", cfg}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "corvane config written to " + cfg + "\n" + "  app:     " + tb().controlUrl() +
                       "\n" +
                       "  bridge:  \n"
                       "  device:  n\n"
                       "  cert:    " +
                       d.path() +
                       "/device.crt (valid until 2030-01-01T00:00:00Z)\n"
                       "  cluster: c1\n");
  EXPECT_EQ(readFile(cfg),
            "{\n"
            "  \"app_url\": \"" +
                tb().controlUrl() +
                "\",\n"
                "  \"broker_url\": \"\",\n"
                "  \"device_id\": \"n\",\n"
                "  \"cluster\": \"c1\",\n"
                "  \"device_cert_path\": \"" +
                d.path() +
                "/device.crt\",\n"
                "  \"device_key_path\": \"" +
                d.path() +
                "/device.key\",\n"
                "  \"ca_cert_path\": \"" +
                d.path() +
                "/ca.crt\"\n"
                "}\n");
  EXPECT_EQ(readFile(d / "device.crt"), "CERT\n");
  EXPECT_EQ(readFile(d / "ca.crt"), "CA\n");
}

TEST_F(InitTest, ABareConfigurationPathPutsTheFilesInTheWorkingDirectory) {
  TempDir d;
  auto r =
      run({"init", "--app-url", tb().controlUrl(), "--token", tb().enrollToken(), "--name", "n"},
          {{"CORVANE_CONFIG", "corvane.json"}}, "", {.cwd = d.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto cfg = parseObject(readFile(d / "corvane.json"));
  EXPECT_EQ(cfg.at("device_cert_path").as_string(), "device.crt");
  EXPECT_EQ(cfg.at("device_key_path").as_string(), "device.key");
  EXPECT_EQ(cfg.at("ca_cert_path").as_string(), "ca.crt");
  for (const char* f : {"device.crt", "device.key", "ca.crt"}) {
    EXPECT_EQ(fileMode(d / f), 0600) << f;
  }
}

// A failure while the credentials are written leaves the old set whole: never a new
// certificate beside the old key.
TEST_F(InitTest, AFailedCredentialWriteLeavesTheOldSetWhole) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  const std::string old_cfg = R"({"app_url":"a","broker_url":"b","device_id":"old"})";
  writeFile(cfg, old_cfg, 0600);
  writeFile(d / "device.crt", "OLD CERT\n", 0600);
  writeFile(d / "device.key", "OLD KEY\n", 0600);
  writeFile(d / "ca.crt", "OLD CA\n", 0600);
  // The key's temporary name is taken by a directory, so writing the key fails.
  ASSERT_EQ(::mkdir((d / "device.key.tmp").c_str(), 0700), 0);
  writeFile(d / "device.key.tmp/keep", "x");
  auto r =
      run({"init", "--app-url", tb().controlUrl(), "--token", tb().enrollToken(), "--name", "n"},
          {{"CORVANE_CONFIG", cfg}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("zeq: write key: remove " + d.path() + "/device.key.tmp: ", 0), 0u)
      << r.err;
  EXPECT_EQ(readFile(d / "device.crt"), "OLD CERT\n");
  EXPECT_EQ(readFile(d / "device.key"), "OLD KEY\n");
  EXPECT_EQ(readFile(d / "ca.crt"), "OLD CA\n");
  EXPECT_FALSE(exists(d / "device.crt.tmp"));
  EXPECT_EQ(readFile(cfg), old_cfg);
  EXPECT_TRUE(tb().requests("control").empty()) << "the token is still unspent";
}

// The token is accepted once, so every file init will write is tried before it is sent: a
// destination that cannot be written stops init with the write's own error, the control plane
// never hears of it, and nothing init made for the attempt is left behind.
TEST_F(InitTest, AnUnwritableDestinationLeavesTheTokenUnspent) {
  struct Case {
    const char* name;
    const char* blocked;   // made a directory holding a file, under the configuration's directory
    std::string want_err;  // after "zeq: ", with <dir> for the configuration's directory
  };
  const std::vector<Case> cases = {
      {"key's staging name", "device.key.tmp", "write key: remove <dir>/device.key.tmp: "},
      {"CA's staging name", "ca.crt.tmp", "write CA: remove <dir>/ca.crt.tmp: "},
      {"certificate", "device.crt", "write cert: replace <dir>/device.crt: is a directory"},
      {"configuration", "corvane.json", "save config: replace <dir>/corvane.json: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dir = d / "conf";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/" + c.blocked).c_str(), 0700), 0);
    writeFile(dir + "/" + c.blocked + "/keep", "x");
    auto r =
        run({"init", "--app-url", tb().controlUrl(), "--token", tb().enrollToken(), "--name", "n"},
            {{"CORVANE_CONFIG", dir + "/corvane.json"}});
    EXPECT_EQ(r.code, 1);
    const std::string want = "zeq: " + std::regex_replace(c.want_err, std::regex("<dir>"), dir);
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(tb().requests("control").empty());
    for (const char* f : {"device.crt.tmp", "device.key.tmp", "ca.crt.tmp"}) {
      if (std::string(f) != c.blocked) {
        EXPECT_FALSE(exists(dir + "/" + f)) << f;
      }
    }
    EXPECT_FALSE(exists(dir + "/device.key"));
  }
}

// A symbolic link planted at a temporary name is replaced, never written through.
TEST_F(InitTest, ALinkAtTheKeysTemporaryNameIsNotFollowed) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  writeFile(d / "target", "untouched\n", 0644);
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "device.key.tmp").c_str()), 0);
  auto r =
      run({"init", "--app-url", tb().controlUrl(), "--token", tb().enrollToken(), "--name", "n"},
          {{"CORVANE_CONFIG", cfg}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(d / "target"), "untouched\n");
  EXPECT_EQ(readFile(d / "device.key").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(fileMode(d / "device.key"), 0600);
}

}  // namespace
}  // namespace corvane::e2e

namespace corvane::e2e {
namespace {

// Over https the control plane is checked against the system's trust store (here pointed at
// the testbed's CA); a server the store does not vouch for is refused before the token leaves.
TEST_F(InitTest, HttpsEnrollmentVerifiesTheControlPlane) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  const std::vector<std::string> args = {
      "init", "--app-url", tb().controlHttpsUrl(), "--token", tb().enrollToken(), "--name", "n"};
  auto untrusted = run(args, {{"CORVANE_CONFIG", cfg}, {"SSL_CERT_FILE", d / "none.pem"}});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_EQ(
      untrusted.err.rfind(
          "zeq: enroll: post " + tb().controlHttpsUrl() + "/api/v1/enroll: tls handshake: ", 0),
      0u)
      << untrusted.err;
  EXPECT_TRUE(tb().requests("control").empty());
  EXPECT_FALSE(exists(cfg));

  auto trusted = run(args, {{"CORVANE_CONFIG", cfg}, {"SSL_CERT_FILE", tb().caCertPath()}});
  EXPECT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_EQ(tb().requests("control", "POST").size(), 1u);
}

}  // namespace
}  // namespace corvane::e2e
