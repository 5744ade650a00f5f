// Nothing in the clear to another machine, and no password of a URL on the screen: every way a
// URL enters the program (the `init` flags, the enrollment answer, the configuration file) and
// every command that dials or shows it, through the real binary. The testbed itself runs on
// loopback, where plain http stays allowed.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/log_messages.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kRefusal =
    "refusing plain http to a host that is not loopback (nothing would be encrypted or "
    "verified); use an https:// URL";

class NetworkSafetyTest : public testbed::Fixture {};

TEST_F(NetworkSafetyTest, InitRefusesPlainHttpToAnotherMachine) {
  struct Case {
    std::string app_url;
    std::string want_err;
  };
  const Case cases[] = {
      {"http://app.example.invalid",
       "zeq: enroll: post http://app.example.invalid/api/v1/enroll: " + kRefusal + "\n"},
      {"HTTP://user:hunter2@10.1.2.3:8080/",
       "zeq: enroll: post HTTP://***@10.1.2.3:8080/api/v1/enroll: " + kRefusal + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_url);
    TempDir d;
    auto r = run({"init", "--app-url", c.app_url, "--token", "tok-1", "--name", "n"},
                 {{"CORVANE_CONFIG", d / "conf/corvane.json"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_FALSE(exists(d / "conf"));
  }
}

TEST_F(NetworkSafetyTest, EnrollmentAnswerCannotPointAtAPlainHttpBroker) {
  struct Case {
    std::string bridge_url;
    std::string want_err;  // empty: accepted
  };
  const Case cases[] = {
      {"http://broker.example.com:8080",
       "zeq: enroll: bridge_url \"http://broker.example.com:8080\" in the answer: " + kRefusal +
           "\n"},
      {"http://dev:s3cret@192.0.2.7",
       "zeq: enroll: bridge_url \"http://***@192.0.2.7\" in the answer: " + kRefusal + "\n"},
      {"http://127.0.0.1:9443", ""},  // the local platform
      {"https://broker.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bridge_url);
    tb().admin("DELETE", "/admin/scripts");
    tb().script(testbed::script("control", "POST", "/api/v1/enroll",
                                {{"status", 200},
                                 {"json",
                                  {{"device_cert_pem", "CERT\n"},
                                   {"ca_cert_pem", "CA\n"},
                                   {"bridge_url", c.bridge_url},
                                   {"expires_at", "2030-01-01T00:00:00Z"}}}}));
    TempDir d;
    auto r = run({"init", "--app-url", tb().controlUrl(), "--token", "t", "--name", "n"},
                 {{"CORVANE_CONFIG", d / "conf/corvane.json"}});
    if (c.want_err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("  bridge:  " + c.bridge_url + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.want_err);
      EXPECT_FALSE(exists(d / "conf")) << "nothing of a refused answer reaches the disk";
    }
  }
}

// A configuration naming a broker on another machine over plain http (hand-edited, or written
// before this check existed): every command that would dial it refuses, and none shows the
// password in it.
TEST_F(NetworkSafetyTest, NoCommandDialsAPlainHttpBrokerOnAnotherMachine) {
  const std::string secret = "pa55w0rd-in-url";
  const std::string url = "http://ops:" + secret + "@broker.example.invalid:8080";
  const std::string shown = "http://***@broker.example.invalid:8080";
  Env env{{"CORVANE_CONFIG", configWith("plain.json", {{"broker_url", url}})}};
  const std::string dial_refused =
      "zeq: dial broker: tunnel.Dial: broker URL \"" + shown + "\": " + kRefusal + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  const Case cases[] = {
      {{"cluster", "ls"},
       "zeq: fetch cluster list: get " + shown + "/api/clusters: " + kRefusal + "\n"},
      {{"env", "list", "--sandbox", "sb"}, dial_refused},
      {{"env", "set", "--sandbox", "sb", "APP_ENV", "production"}, dial_refused},
      {{"service", "list"}, dial_refused},
      {{"forward", "sb:3000", "--local", "0"}, dial_refused},
      {{"stdio"},
       "zeq: dialing broker " + shown + " as device=laptop, cluster=dev\n" + dial_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args, env, {}, {.timeout = 20s});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    std::string messages;  // stdio's dialling line is a log line: compared without its stamp
    for (const auto& m : logMessages(r.err)) messages += m + "\n";
    EXPECT_EQ(messages, c.want_err);
  }
  EXPECT_TRUE(tb().requests("broker").empty());
}

TEST_F(NetworkSafetyTest, UserInformationIsNeverShown) {
  // status prints the configured URL; init its summary; the stdio log line its dial.
  const std::string cfg = configWith(
      "userinfo.json", {{"broker_url", "https://ops:hunter2@b.example"}, {"device_id", "d1"}});
  auto st = run({"status"}, {{"CORVANE_CONFIG", cfg}});
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(st.out.find("broker:   https://***@b.example\n"), std::string::npos) << st.out;
  EXPECT_EQ(st.out.find("hunter2"), std::string::npos) << st.out;

  // The testbed's control plane on loopback, reached with user information in the URL.
  std::string app = tb().controlUrl();
  app.insert(app.find("://") + 3, "ops:hunter2@");
  TempDir d;
  auto r = run({"init", "--app-url", app, "--token", tb().enrollToken(), "--name", "n"},
               {{"CORVANE_CONFIG", d / "corvane.json"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  app:     http://***@"), std::string::npos) << r.out;
}

// A password whose "/", "#" or "?" was not percent-encoded makes a URL that does not parse the
// way its writer meant; it is hidden all the same, in a printout and in an error.
TEST_F(NetworkSafetyTest, UserInformationWithUnencodedDelimitersIsNeverShown) {
  for (const std::string url : {"https://ops:hun/ter2@b.example", "https://ops:hun#ter2@b.example",
                                "https://ops:hun?ter2@b.example"}) {
    SCOPED_TRACE(url);
    const std::string cfg =
        configWith("slash.json", {{"broker_url", url}, {"device_id", "d1"}, {"cluster", "dev"}});
    auto st = run({"status"}, {{"CORVANE_CONFIG", cfg}});
    EXPECT_EQ(st.code, 0);
    EXPECT_NE(st.out.find("broker:   https://***@b.example\n"), std::string::npos) << st.out;
    auto ls = run({"cluster", "ls"}, {{"CORVANE_CONFIG", cfg}});
    EXPECT_EQ(ls.code, 1);
    auto init = run({"init", "--app-url", url, "--token", "t", "--name", "n"},
                    {{"CORVANE_CONFIG", cfg + ".new"}}, {}, {.timeout = std::chrono::seconds(60)});
    EXPECT_NE(init.code, 0);
    for (const auto* r : {&st, &ls, &init}) {
      EXPECT_EQ(r->out.find("ter2"), std::string::npos) << r->out;
      EXPECT_EQ(r->err.find("ter2"), std::string::npos) << r->err;
    }
  }
}

}  // namespace
}  // namespace corvane::e2e
