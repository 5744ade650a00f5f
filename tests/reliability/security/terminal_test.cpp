// What the platform says reaches the user's terminal (listings, answers, error bodies), and a
// hostile or broken platform can put terminal controls in it: OSC 0 sets the window title,
// OSC 52 writes the clipboard, CSI redraws the screen, a bidirectional override makes a line
// read differently from its bytes. Each command shows such text with the controls escaped,
// through the real binary.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::security {
namespace {

namespace json = boost::json;
using e2e::run;

// Sets the title, writes "echo hi" to the clipboard, then a CSI in its 8-bit C1 form.
const std::string kHostile =
    "\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x07\xc2\x9b"
    "2J";
const std::string kEscaped = R"(\u001b]0;owned\u0007\u001b]52;c;ZWNobyBoaQ==\u0007\u009b2J)";

// No byte that starts a control sequence, in any of its forms.
void expectInert(const std::string& text, const std::string& what) {
  for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\x9b"}) {
    EXPECT_EQ(text.find(control), std::string::npos) << what << ": " << text;
  }
}

class TerminalTest : public testbed::Fixture {};

TEST_F(TerminalTest, PlatformTextIsShownWithItsControlsEscaped) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    json::object script;
    int code;
    std::string out, err;
  };
  const json::object catalog{
      {"entries",
       json::array{json::object{{"name", "pg" + kHostile},
                                {"kind", "service"},
                                {"description", "db" + kHostile},
                                {"extra", {{"env_vars", json::array{"PGHOST" + kHostile}}}}}}}};
  const std::vector<Case> cases = {
      {"service list",
       {"service", "list"},
       {{"component", "provisioner"},
        {"method", "GET"},
        {"path", "/api/catalog"},
        {"json", catalog}},
       0,
       "pg" + kEscaped + " db" + kEscaped + "\n             env: PGHOST" + kEscaped + "\n",
       ""},
      {"env list",
       {"env", "list", "--sandbox", "sb1"},
       {{"component", "provisioner"},
        {"method", "GET"},
        {"path", "/api/sandboxes/sb1/secrets"},
        {"json", {{"names", json::array{"A" + kHostile, "B"}}}}},
       0,
       "A" + kEscaped + "\nB\n",
       ""},
      {"env list error body: its lines kept, nothing else",
       {"env", "list", "--sandbox", "sb1"},
       {{"component", "provisioner"},
        {"method", "GET"},
        {"path", "/api/sandboxes/sb1/secrets"},
        {"status", 500},
        {"body", "down\r\n" + kHostile + "\n"}},
       1,
       "",
       "zeq: status=500 down\\r\n" + kEscaped + "\n\n"},
      {"deploy answer that is not JSON",
       {"deploy", "--sandbox", "sb1"},
       {{"component", "provisioner"},
        {"method", "POST"},
        {"path", "/api/sandboxes/sb1/deploy"},
        {"body", "deploying\n\t" + kHostile}},
       0,
       "zeq deploy: sandbox=sb1\ndeploying\n\t" + kEscaped + "\n",
       ""},
      {"deploy answer that is JSON: escaped the JSON way, so it says the same",
       {"deploy", "--sandbox", "sb1"},
       {{"component", "provisioner"},
        {"method", "POST"},
        {"path", "/api/sandboxes/sb1/deploy"},
        {"headers", json::array{json::array{"Content-Type", "application/json"}}},
        {"body",
         "{\"status\":\"\xc2\x9b"
         "2J\xe2\x80\xae"
         "deploying\"}"}},
       0,
       "zeq deploy: sandbox=sb1\n{\n  \"status\": \"\\u009b2J\\u202edeploying\"\n}\n",
       ""},
      {"cluster ls",
       {"cluster", "ls"},
       {{"component", "broker"},
        {"method", "GET"},
        {"path", "/api/clusters"},
        {"json",
         {{"clusters", json::array{json::object{{"id", "c" + kHostile},
                                                {"connected", true},
                                                {"connected_ago", "1s" + kHostile}}}}}}},
       0,
       "c" + kEscaped + " 1s" + kEscaped + "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb().reset();
    tb().script(c.script);
    auto r = run(c.args, env_);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    expectInert(r.out + r.err, c.name);
  }
}

// A cluster id or broker URL holding terminal controls (from a picker fed by the broker, an
// enrollment answer, or a configuration written before they were refused) is shown escaped by
// every command that prints it, and is never stored.
TEST_F(TerminalTest, StoredPlatformWordsAreShownEscapedAndNeverStoredWithControls) {
  const std::string evil = "evil\x1b]0;PWNED\x07\x1b[2J";
  const std::string evil_escaped = R"(evil\u001b]0;PWNED\u0007\u001b[2J)";
  e2e::TempDir d;
  const std::string cfg = d / "corvane.json";
  e2e::writeFile(cfg,
                 json::serialize(json::object{{"device_id", "d" + kHostile},
                                              {"broker_url", "https://b.example/" + kHostile},
                                              {"cluster", evil}}),
                 0600);
  const e2e::Env env{{"CORVANE_CONFIG", cfg}};
  struct Shown {
    std::vector<std::string> args;
    std::string want;  // a line of standard output
  };
  const Shown shown[] = {
      {{"status"}, "device:   d" + kEscaped + "\n"},
      {{"status"}, "broker:   https://b.example/" + kEscaped + "\n"},
      {{"status"}, "cluster:  " + evil_escaped + "\n"},
      {{"cluster", "current"}, evil_escaped + "\n"},
      {{"service", "binds"}, "(no cluster defaults stored for " + evil_escaped + ")\n"},
  };
  for (const auto& c : shown) {
    SCOPED_TRACE(c.args.front());
    auto r = run(c.args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    expectInert(r.out + r.err, c.args.front());
  }

  // Stored: refused with the reason, the file as it was.
  const std::string before = e2e::readFile(cfg);
  auto r = run({"cluster", "use", evil}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zeq: save config: cluster \"evil\\x1b]0;PWNED\\a\\x1b[2J\" holds control "
            "characters; nothing was saved\n");
  EXPECT_EQ(e2e::readFile(cfg), before);

  // From an enrollment answer: refused before anything is written.
  tb().script(testbed::script("control", "POST", "/api/v1/enroll",
                              {{"status", 200},
                               {"json",
                                {{"device_cert_pem", "CERT\n"},
                                 {"ca_cert_pem", "CA\n"},
                                 {"bridge_url", "https://" + evil},
                                 {"expires_at", "2030-01-01T00:00:00Z"}}}}));
  auto init = run({"init", "--app-url", tb().controlUrl(), "--token", "t", "--name", "n"},
                  {{"CORVANE_CONFIG", d / "conf/corvane.json"}});
  EXPECT_EQ(init.code, 1);
  EXPECT_EQ(init.out, "");
  EXPECT_EQ(init.err,
            "zeq: enroll: bridge_url \"https://evil\\x1b]0;PWNED\\a\\x1b[2J\" in the answer holds "
            "control characters\n");
  EXPECT_FALSE(e2e::exists(d / "conf")) << "nothing of a refused answer reaches the disk";
}

}  // namespace
}  // namespace corvane::security
