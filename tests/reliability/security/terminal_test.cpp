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

}  // namespace
}  // namespace corvane::security
