// The 26 tools as an AI client meets them: tools/list against a golden file, and for each tool
// the requests that reach the platform and the result that comes back (text, structured
// content, error flag), through the real dispatcher and API client over a scripted transport.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "json/json.hpp"
#include "log/log.hpp"
#include "mcp/codeexec.hpp"
#include "mcp/tool_fixture.hpp"

namespace corvane::mcp::testing {
namespace {

// These are kept as std::string so the cases can build expected request lines with operator+.
const std::string P(kProvisioner);
const std::string S(kSandbox);
// This is the suffix describe() appends when a request went with the JSON content type.
const std::string kJson = " [application/json]";

// ---------------------------------------------------------------------------------------------
// The catalogue

std::string readFile(const std::string& path) {
  // Binary mode keeps the comparison byte for byte. A missing file reads as an empty string, so
  // the test fails its comparison rather than throwing.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden file is written by the test itself when CORVANE_UPDATE_GOLDEN is set; review the
// diff by eye before committing it: every description is part of the interface.
TEST_F(ToolsFixture, ToolListMatchesTheGoldenFile) {
  // The fixture's constructor has already run initialize and the initialized notification, so
  // tools/list is answered at once.
  auto lines = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(lines.size(), 1u);
  const auto& tools = lines[0].at("result").at("tools").as_array();
  // The array must hold the 26 registered tools.
  ASSERT_EQ(tools.size(), 26u);
  std::string previous;
  for (const auto& t : tools) {
    const auto& tool = t.as_object();
    const std::string name(tool.at("name").as_string());
    // A strict less-than check rejects duplicate names as well as names out of order. The empty
    // initial value sorts before any non-empty first name.
    EXPECT_LT(previous, name) << "tools/list is ordered by name";
    previous = name;
    // Any key on a tool besides these four fails the test, so a new field must be added here on
    // purpose.
    for (const auto& kv : tool) {
      const std::string_view key = kv.key();
      EXPECT_TRUE(key == "name" || key == "description" || key == "inputSchema" ||
                  key == "outputSchema")
          << name << " has " << key;
    }
  }
  // A trailing newline is appended so the rendered text matches a file that ends in a newline.
  const std::string got = json::marshalIndent(lines[0].at("result")) + "\n";
  // The path is built from CORVANE_SOURCE_DIR, so an update rewrites the same file that the
  // comparison reads.
  const std::string path = std::string(CORVANE_SOURCE_DIR) + "/tests/mcp/testdata/tools_list.json";
  // When the variable is set, the file is written before the comparison, so that run always passes
  // and only later runs guard the file.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, readFile(path)) << "rerun with CORVANE_UPDATE_GOLDEN=1 and review the diff";
}

TEST_F(ToolsFixture, OutputSchemasBelongToTheSixRecordTools) {
  std::vector<std::string> with_output;
  // The vector comparison depends on order, so the registry must yield names in the sorted order
  // listed below.
  for (const auto& [name, tool] : registry_->tools()) {
    if (tool.output_schema) with_output.push_back(name);
  }
  EXPECT_EQ(with_output, (std::vector<std::string>{"build", "code_exec", "command_run", "deploy",
                                                   "sandbox_create", "service_bind"}));
}

// The tools that wait on the platform beat, with their own budget as the total where they have
// one; the quick ones never do.
TEST_F(ToolsFixture, LongRunningToolsReportProgress) {
  // A map compares without regard to the order the registry yields tools. An empty string marks a
  // tool that beats without a total argument.
  std::map<std::string, std::string> beats;  // tool: the argument read as the total
  for (const auto& [name, tool] : registry_->tools()) {
    // Tools without a beat are left out, so any quick tool that starts to beat changes the map and
    // fails the test.
    if (tool.beat) beats[name] = tool.beat->total_argument;
  }
  EXPECT_EQ(beats, (std::map<std::string, std::string>{{"build", ""},
                                                       {"code_exec", "timeout"},
                                                       {"command_run", "timeout"},
                                                       {"deploy", ""},
                                                       {"port_wait", "timeout_seconds"},
                                                       {"project_start", ""},
                                                       {"project_start_all", ""},
                                                       {"sandbox_create", ""}}));
}

// ---------------------------------------------------------------------------------------------
// Each tool: the requests it sends and the result it gives

struct Case {
  // This is the label SCOPED_TRACE shows when a case fails.
  const char* name;
  const char* tool;
  // The arguments are a JSON object's text, spliced into the tools/call line as it stands.
  std::string args;
  // These are consumed in order, one per request. Requests beyond the script get a 200 answer with
  // "{}".
  std::vector<Answer> answers;
  // Each entry is in describe() form: method, URL, body if any, and the content-type suffix.
  std::vector<std::string> want_sent;
  std::string want_text;
  bool want_error = false;
  // "-" is what seen() reports when structuredContent is absent, so cases that leave this field
  // out assert there is no structured output.
  std::string want_structured = "-";
};

// Joins with "\n" and adds no trailing newline, matching the indented JSON the tools return:
// text({"{", "}"}) gives "{\n}".
std::string text(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (auto l : lines) {
    if (!s.empty()) s += "\n";
    s += l;
  }
  return s;
}

// kInfo is the compact answer. kInfoText is the two-space indented text the tool returns, with
// fields in declared order.
const std::string kInfo = R"({"sandbox_id":"sb-1","sandbox_url":"http://sb","status":"ready"})";
const std::string kInfoText =
    text({"{", R"(  "sandbox_id": "sb-1",)", R"(  "sandbox_url": "http://sb",)",
          R"(  "status": "ready")", "}"});
// This is the structured record a sandbox tool reports when it fails or refuses before sending:
// every field present and empty.
const std::string kEmptyInfo = R"({"sandbox_id":"","sandbox_url":"","status":""})";

class ToolCases : public ToolsFixture {
 protected:
  // Each case calls build() first, so it starts with a fresh transport, client, registry and
  // dispatcher. Requests and leftover answers therefore never carry over between cases.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      build();
      transport_->answers.assign(c.answers.begin(), c.answers.end());
      Seen got = seen(call(c.tool, c.args));
      EXPECT_EQ(sent(), c.want_sent);
      EXPECT_EQ(got.text, c.want_text);
      EXPECT_EQ(got.is_error, c.want_error);
      EXPECT_EQ(got.structured, c.want_structured);
      // Every tool in these tables answers with exactly one content item, whether it succeeds or
      // fails.
      EXPECT_EQ(got.items, 1u);
    }
  }
};

TEST_F(ToolCases, ProvisionerTools) {
  const std::vector<Case> cases = {
      {"sandbox_create sends the id and its options",
       "sandbox_create",
       R"({"sandbox_id":"sb-1","ttl_seconds":600,"runtime_class":"gvisor"})",
       {ok(kInfo)},
       {"POST " + P + R"(/api/sandboxes {"sandbox_id":"sb-1","ttl_seconds":600,)" +
        R"("runtime_class":"gvisor"})" + kJson},
       kInfoText,
       false,
       kInfo},
      {"sandbox_create leaves zero options out",
       "sandbox_create",
       R"({"sandbox_id":"sb-1","ttl_seconds":0,"runtime_class":""})",
       {ok(kInfo)},
       {"POST " + P + R"(/api/sandboxes {"sandbox_id":"sb-1"})" + kJson},
       kInfoText,
       false,
       kInfo},
      {"sandbox_create refuses an empty id and sends nothing",
       "sandbox_create",
       R"({"sandbox_id":""})",
       {},
       {},
       "sandbox_id is required",
       true,
       kEmptyInfo},
      {"sandbox_create shows the provisioner's refusal",
       "sandbox_create",
       R"({"sandbox_id":"sb-1"})",
       {status(429, R"({"message":"quota exceeded"})")},
       {"POST " + P + R"(/api/sandboxes {"sandbox_id":"sb-1"})" + kJson},
       "POST " + P + "/api/sandboxes: quota exceeded (status 429)",
       true,
       kEmptyInfo},
      {"sandbox_list with an id describes that sandbox, its id encoded",
       "sandbox_list",
       R"({"sandbox_id":"a/b c"})",
       {ok(R"({"status":"ready","sandbox_id":"a/b c","expires_at":"2026-01-01T00:00:00Z"})")},
       {"GET " + P + "/api/sandboxes/a%2Fb%20c"},
       text({"{", R"(  "sandbox_id": "a/b c",)", R"(  "sandbox_url": "",)",
             R"(  "status": "ready",)", R"(  "expires_at": "2026-01-01T00:00:00Z")", "}"}),
       false,
       R"({"expires_at":"2026-01-01T00:00:00Z","sandbox_id":"a/b c","sandbox_url":"","status":"ready"})"},
      {"sandbox_list without an id lists, fields in declared order",
       "sandbox_list",
       "{}",
       {ok(R"({"sandboxes":[{"status":"ready","sandbox_id":"a"}]})")},
       {"GET " + P + "/api/sandboxes"},
       text({"{", R"(  "sandboxes": [)", "    {", R"(      "sandbox_id": "a",)",
             R"(      "sandbox_url": "",)", R"(      "status": "ready")", "    }", "  ]", "}"}),
       false,
       R"({"sandboxes":[{"sandbox_id":"a","sandbox_url":"","status":"ready"}]})"},
      {"sandbox_list of an empty list",
       "sandbox_list",
       R"({"sandbox_id":""})",
       {ok(R"({"sandboxes":[]})")},
       {"GET " + P + "/api/sandboxes"},
       text({"{", R"(  "sandboxes": [])", "}"}),
       false,
       R"({"sandboxes":[]})"},
      {"sandbox_list when the provisioner named no list",
       "sandbox_list",
       "{}",
       {ok("{}")},
       {"GET " + P + "/api/sandboxes"},
       text({"{", R"(  "sandboxes": null)", "}"}),
       false,
       R"({"sandboxes":null})"},
      {"sandbox_list failing has no output",
       "sandbox_list",
       "{}",
       {status(500, "boom")},
       {"GET " + P + "/api/sandboxes"},
       "GET " + P + "/api/sandboxes: status 500: boom",
       true},
      {"sandbox_delete",
       "sandbox_delete",
       R"({"sandbox_id":"sb-1"})",
       {ok("")},
       {"DELETE " + P + "/api/sandboxes/sb-1"},
       text({"{", R"(  "ok": true,)", R"(  "sandbox_id": "sb-1")", "}"}),
       false,
       R"({"ok":true,"sandbox_id":"sb-1"})"},
      {"sandbox_delete refuses an empty id",
       "sandbox_delete",
       R"({"sandbox_id":""})",
       {},
       {},
       "sandbox_id is required",
       true},
      {"service_list asks for services by default and escapes HTML",
       "service_list",
       "{}",
       {ok(R"({"entries":[{"name":"trino","kind":"service","version":"4",)"
           R"("description":"SQL <fast> & wide","extra":{"z":1,"env_vars":["TRINO_URL"]}}]})")},
       {"GET " + P + "/api/catalog?kind=service"},
       text({"{", R"(  "entries": [)", "    {", R"(      "kind": "service",)",
             R"(      "name": "trino",)", R"(      "version": "4",)",
             R"(      "description": "SQL \u003cfast\u003e \u0026 wide",)", R"(      "extra": {)",
             R"(        "env_vars": [)", R"(          "TRINO_URL")", "        ],",
             R"(        "z": 1)", "      }", "    }", "  ],", R"(  "kind": "service")", "}"}),
       false,
       R"({"entries":[{"description":"SQL <fast> & wide","extra":{"env_vars":["TRINO_URL"],"z":1},)"
       R"("kind":"service","name":"trino","version":"4"}],"kind":"service"})"},
      {"service_list passes any kind on",
       "service_list",
       R"({"kind":"dev dep"})",
       {ok("{}")},
       {"GET " + P + "/api/catalog?kind=dev+dep"},
       text({"{", R"(  "entries": null,)", R"(  "kind": "dev dep")", "}"}),
       false,
       R"({"entries":null,"kind":"dev dep"})"},
      {"service_bind without a version",
       "service_bind",
       R"({"sandbox_id":"sb-1","service":"trino"})",
       {ok(R"({"service":"trino","env_vars":["TRINO_URL"]})")},
       {"POST " + P + R"(/api/sandboxes/sb-1/bindings {"service":"trino"})" + kJson},
       text({"{", R"(  "service": "trino",)", R"(  "env_vars": [)", R"(    "TRINO_URL")", "  ]",
             "}"}),
       false,
       R"({"env_vars":["TRINO_URL"],"service":"trino"})"},
      {"service_bind with a version",
       "service_bind",
       R"({"sandbox_id":"sb-1","service":"trino","version":"4"})",
       {ok(R"({"service":"trino","version":"4"})")},
       {"POST " + P + R"(/api/sandboxes/sb-1/bindings {"service":"trino","version":"4"})" + kJson},
       text(
           {"{", R"(  "service": "trino",)", R"(  "version": "4",)", R"(  "env_vars": null)", "}"}),
       false,
       R"({"env_vars":null,"service":"trino","version":"4"})"},
      {"service_bind refuses an empty service",
       "service_bind",
       R"({"sandbox_id":"sb-1","service":""})",
       {},
       {},
       "sandbox_id and service are both required",
       true,
       R"({"env_vars":null,"service":""})"},
      {"secret_set sends an empty value, answers without it and without structured content",
       "secret_set",
       R"({"sandbox_id":"sb-1","name":"APP_ENV","value":""})",
       {ok("")},
       {"POST " + P +
        R"(/api/sandboxes/sb-1/secrets {"name":"APP_ENV","value":"","source":"mcp"})" + kJson},
       text({"{", R"(  "name": "APP_ENV",)", R"(  "ok": true)", "}"}),
       false},
      {"secret_set shows the provisioner's refusal",
       "secret_set",
       R"({"sandbox_id":"sb-1","name":"KEY","value":"sk-123"})",
       {status(400, R"({"message":"B010: value looks like a secret"})")},
       {"POST " + P +
        R"(/api/sandboxes/sb-1/secrets {"name":"KEY","value":"sk-123","source":"mcp"})" + kJson},
       "POST " + P + "/api/sandboxes/sb-1/secrets: B010: value looks like a secret (status 400)",
       true},
      {"secret_set refuses an empty name",
       "secret_set",
       R"({"sandbox_id":"sb-1","name":"","value":"x"})",
       {},
       {},
       "sandbox_id and name are both required",
       true},
      {"secret_list",
       "secret_list",
       R"({"sandbox_id":"sb-1"})",
       {ok(R"({"names":["B","A"]})")},
       {"GET " + P + "/api/sandboxes/sb-1/secrets"},
       text({"{", R"(  "names": [)", R"(    "B",)", R"(    "A")", "  ]", "}"}),
       false,
       R"({"names":["B","A"]})"},
      {"secret_list refuses an empty id",
       "secret_list",
       R"({"sandbox_id":""})",
       {},
       {},
       "sandbox_id is required",
       true},
      {"build",
       "build",
       R"({"sandbox_id":"sb-1"})",
       {ok(R"({"image":"reg/app:1","manifest":{"requires":["trino"],"name":"app"}})")},
       {"POST " + P + "/api/sandboxes/sb-1/build {}" + kJson},
       text({"{", R"(  "image": "reg/app:1",)", R"(  "manifest": {)", R"(    "name": "app",)",
             R"(    "requires": [)", R"(      "trino")", "    ]", "  }", "}"}),
       false,
       R"({"image":"reg/app:1","manifest":{"name":"app","requires":["trino"]}})"},
      {"build refuses an empty id without output",
       "build",
       R"({"sandbox_id":""})",
       {},
       {},
       "sandbox_id is required",
       true},
      {"build failing has no output",
       "build",
       R"({"sandbox_id":"sb-1"})",
       {status(409, R"({"message":"several projects"})")},
       {"POST " + P + "/api/sandboxes/sb-1/build {}" + kJson},
       "POST " + P + "/api/sandboxes/sb-1/build: several projects (status 409)",
       true},
      {"deploy without a cluster sends {}",
       "deploy",
       R"({"sandbox_id":"sb-1"})",
       {ok(R"({"deployment_id":"d-1","public_url":"https://app.example"})")},
       {"POST " + P + "/api/sandboxes/sb-1/deploy {}" + kJson},
       text({"{", R"(  "deployment_id": "d-1",)", R"(  "cluster": "",)", R"(  "name": "",)",
             R"(  "public_url": "https://app.example",)", R"(  "status": "",)",
             R"(  "created_at": "")", "}"}),
       false,
       R"({"cluster":"","created_at":"","deployment_id":"d-1","name":"",)"
       R"("public_url":"https://app.example","status":""})"},
      {"deploy to a named cluster",
       "deploy",
       R"({"sandbox_id":"sb-1","cluster":"eu-1"})",
       {ok(R"({"cluster":"eu-1"})")},
       {"POST " + P + R"(/api/sandboxes/sb-1/deploy {"cluster":"eu-1"})" + kJson},
       text({"{", R"(  "deployment_id": "",)", R"(  "cluster": "eu-1",)", R"(  "name": "",)",
             R"(  "public_url": "",)", R"(  "status": "",)", R"(  "created_at": "")", "}"}),
       false,
       R"({"cluster":"eu-1","created_at":"","deployment_id":"","name":"","public_url":"",)"
       R"("status":""})"},
      {"deploy refuses an empty id",
       "deploy",
       R"({"sandbox_id":""})",
       {},
       {},
       "sandbox_id is required",
       true,
       R"({"cluster":"","created_at":"","deployment_id":"","name":"","public_url":"",)"
       R"("status":""})"},
  };
  // The cases run in order under one test, with each case's trace naming which one failed.
  check(cases);
}

// This is the data object of a successful shell execution. shell_ok below wraps it in the success
// envelope.
const std::string kExec =
    R"({"session_id":"s1","status":"completed","output":"hi\n","exit_code":0})";
const std::string kExecText = text({"{", R"(  "session_id": "s1",)", R"(  "status": "completed",)",
                                    R"(  "output": "hi\n",)", R"(  "exit_code": 0)", "}"});
// This is the record command_run reports when nothing ran or the status failed: keys sorted, exit
// code zero, strings empty.
const std::string kEmptyExec = R"({"exit_code":0,"output":"","session_id":"","status":""})";
// A runtime object, its keys out of order and carrying HTML.
const std::string kObj = R"({"z":"<b>","a":{"y":1,"x":[true]}})";
// The text form sorts keys at every level and escapes the "<" and ">" characters.
const std::string kObjText = text({"{", R"(  "a": {)", R"(    "x": [)", "      true", "    ],",
                                   R"(    "y": 1)", "  },", R"(  "z": "\u003cb\u003e")", "}"});
// This is the compact, key-sorted form that structuredContent carries for the same object.
const std::string kObjSorted = R"({"a":{"x":[true],"y":1},"z":"<b>"})";

TEST_F(ToolCases, RuntimeTools) {
  // The runtime wraps its answer as {"success":...,"data":...}, and command_run unwraps the data.
  const std::string shell_ok = R"({"success":true,"data":)" + kExec + "}";
  // Zero or empty options are left out of request bodies. session_id is sent as "id", and timeout
  // as a number, even fractional. command_logs makes two requests: it fetches the logs only after
  // the status succeeds, and sends cursor 0 when none is given. file_list switches to the find
  // endpoint when a glob is given, and project_start to restart. A runtime answer of
  // {"success":false} keeps its data as the record, with the message as the error text.
  const std::vector<Case> cases = {
      {"command_run without options sends only the command",
       "command_run",
       R"({"sandbox_url":")" + S + R"(","command":"echo hi"})",
       {ok(shell_ok)},
       {"POST " + S + R"(/v1/shell/exec {"command":"echo hi"})" + kJson},
       kExecText,
       false,
       R"({"exit_code":0,"output":"hi\n","session_id":"s1","status":"completed"})"},
      {"command_run sends the session as id and the timeout as a number",
       "command_run",
       R"({"sandbox_url":")" + S +
           R"(","command":"pip install x","session_id":"s1","exec_dir":"/w","timeout":900})",
       {ok(shell_ok)},
       {"POST " + S +
        R"(/v1/shell/exec {"command":"pip install x","id":"s1","exec_dir":"/w","timeout":900})" +
        kJson},
       kExecText,
       false,
       R"({"exit_code":0,"output":"hi\n","session_id":"s1","status":"completed"})"},
      {"command_run refused by the runtime keeps its record",
       "command_run",
       R"({"sandbox_url":")" + S + R"(","command":"x","timeout":0.5})",
       {ok(R"({"success":false,"message":"shell died","data":{"output":"partial","exit_code":137}})")},
       {"POST " + S + R"(/v1/shell/exec {"command":"x","timeout":0.5})" + kJson},
       "shell died",
       true,
       R"({"exit_code":137,"output":"partial","session_id":"","status":""})"},
      {"command_run answered with a failure status",
       "command_run",
       R"({"sandbox_url":")" + S + R"(","command":"x"})",
       {status(502, R"({"message":"no such sandbox"})")},
       {"POST " + S + R"(/v1/shell/exec {"command":"x"})" + kJson},
       "POST " + S + "/v1/shell/exec: no such sandbox (status 502)",
       true,
       kEmptyExec},
      {"command_run refuses an empty command",
       "command_run",
       R"({"sandbox_url":")" + S + R"(","command":""})",
       {},
       {},
       "sandbox_url and command are required",
       true,
       kEmptyExec},
      {"command_start leaves an empty directory and environment out",
       "command_start",
       R"({"sandbox_url":")" + S + R"(","command":"sleep 9","exec_dir":"","env":{}})",
       {ok(kObj)},
       {"POST " + S + R"(/v1/shell/background {"command":"sleep 9"})" + kJson},
       kObjText,
       false,
       kObjSorted},
      {"command_start with a directory and environment",
       "command_start",
       R"({"sandbox_url":")" + S + R"(","command":"srv","exec_dir":"/w","env":{"B":"2","A":"1"}})",
       {ok(R"({"id":"bg-1"})")},
       {"POST " + S +
        R"(/v1/shell/background {"command":"srv","exec_dir":"/w","env":{"A":"1","B":"2"}})" +
        kJson},
       text({"{", R"(  "id": "bg-1")", "}"}),
       false,
       R"({"id":"bg-1"})"},
      {"command_start refuses an empty url",
       "command_start",
       R"({"sandbox_url":"","command":"x"})",
       {},
       {},
       "sandbox_url and command are required",
       true},
      {"command_logs without an id lists and ignores the cursor",
       "command_logs",
       R"({"sandbox_url":")" + S + R"(","cursor":5})",
       {ok(kObj)},
       {"GET " + S + "/v1/shell/background"},
       kObjText,
       false,
       kObjSorted},
      {"command_logs with an id: status, then logs from cursor 0, logs first",
       "command_logs",
       R"({"sandbox_url":")" + S + R"(","id":"bg/1"})",
       {ok(R"({"state":"running"})"), ok(R"({"text":"a<b","cursor":3})")},
       {"GET " + S + "/v1/shell/background/bg%2F1",
        "GET " + S + "/v1/shell/background/bg%2F1/logs?cursor=0"},
       text({"{", R"(  "logs": {)", R"(    "cursor": 3,)", R"(    "text": "a\u003cb")", "  },",
             R"(  "status": {)", R"(    "state": "running")", "  }", "}"}),
       false,
       R"({"logs":{"cursor":3,"text":"a<b"},"status":{"state":"running"}})"},
      {"command_logs passes a negative cursor on",
       "command_logs",
       R"({"sandbox_url":")" + S + R"(","id":"bg-1","cursor":-2})",
       {ok("{}"), ok("null")},
       {"GET " + S + "/v1/shell/background/bg-1",
        "GET " + S + "/v1/shell/background/bg-1/logs?cursor=-2"},
       text({"{", R"(  "logs": null,)", R"(  "status": {})", "}"}),
       false,
       R"({"logs":null,"status":{}})"},
      {"command_logs whose status fails fetches no logs",
       "command_logs",
       R"({"sandbox_url":")" + S + R"(","id":"bg-9"})",
       {status(404, "unknown command")},
       {"GET " + S + "/v1/shell/background/bg-9"},
       "GET " + S + "/v1/shell/background/bg-9: status 404: unknown command",
       true},
      {"command_logs whose logs fail",
       "command_logs",
       R"({"sandbox_url":")" + S + R"(","id":"bg-1","cursor":7})",
       {ok("{}"), status(500, R"({"message":"gone"})")},
       {"GET " + S + "/v1/shell/background/bg-1",
        "GET " + S + "/v1/shell/background/bg-1/logs?cursor=7"},
       "GET " + S + "/v1/shell/background/bg-1/logs?cursor=7: gone (status 500)",
       true},
      {"command_logs refuses an empty url",
       "command_logs",
       R"({"sandbox_url":""})",
       {},
       {},
       "sandbox_url is required",
       true},
      {"command_interrupt",
       "command_interrupt",
       R"({"sandbox_url":")" + S + R"(","id":"bg-1"})",
       {ok(kObj)},
       {"POST " + S + "/v1/shell/background/bg-1/interrupt"},
       kObjText,
       false,
       kObjSorted},
      {"command_interrupt refuses an empty id",
       "command_interrupt",
       R"({"sandbox_url":")" + S + R"(","id":""})",
       {},
       {},
       "sandbox_url and id are required",
       true},
      {"file_read of a whole file leaves the lines out",
       "file_read",
       R"({"sandbox_url":")" + S + R"(","file":"/a.txt","start_line":0})",
       {ok(kObj)},
       {"POST " + S + R"(/v1/file/read {"file":"/a.txt"})" + kJson},
       kObjText,
       false,
       kObjSorted},
      {"file_read of a slice",
       "file_read",
       R"({"sandbox_url":")" + S + R"(","file":"/a.txt","start_line":2,"end_line":5})",
       {ok("{}")},
       {"POST " + S + R"(/v1/file/read {"file":"/a.txt","start_line":2,"end_line":5})" + kJson},
       "{}",
       false,
       "{}"},
      {"file_read of a protected path shows the runtime's refusal",
       "file_read",
       R"({"sandbox_url":")" + S + R"(","file":"/etc/sandbox/creds/x"})",
       {status(403, R"({"message":"forbidden"})")},
       {"POST " + S + R"(/v1/file/read {"file":"/etc/sandbox/creds/x"})" + kJson},
       "POST " + S + "/v1/file/read: forbidden (status 403)",
       true},
      {"file_read refuses an empty file",
       "file_read",
       R"({"sandbox_url":")" + S + R"(","file":""})",
       {},
       {},
       "sandbox_url and file are required",
       true},
      {"file_write sends empty content",
       "file_write",
       R"({"sandbox_url":")" + S + R"(","file":"/a","content":""})",
       {ok("{}")},
       {"POST " + S + R"(/v1/file/write {"file":"/a","content":""})" + kJson},
       "{}",
       false,
       "{}"},
      {"file_write appending",
       "file_write",
       R"({"sandbox_url":")" + S + R"(","file":"/a","content":"x\n","append":true})",
       {ok("{}")},
       {"POST " + S + R"(/v1/file/write {"file":"/a","content":"x\n","append":true})" + kJson},
       "{}",
       false,
       "{}"},
      {"file_write refuses an empty url",
       "file_write",
       R"({"sandbox_url":"","file":"/a","content":"x"})",
       {},
       {},
       "sandbox_url and file are required",
       true},
      {"file_list recursive",
       "file_list",
       R"({"sandbox_url":")" + S + R"(","path":"/w","recursive":true})",
       {ok(kObj)},
       {"POST " + S + R"(/v1/file/list {"path":"/w","recursive":true})" + kJson},
       kObjText,
       false,
       kObjSorted},
      {"file_list with a glob finds instead, without recursive",
       "file_list",
       R"({"sandbox_url":")" + S + R"(","path":"/w","recursive":true,"glob":"**/*.py"})",
       {ok("{}")},
       {"POST " + S + R"(/v1/file/find {"path":"/w","glob":"**/*.py"})" + kJson},
       "{}",
       false,
       "{}"},
      {"file_list refuses an empty path",
       "file_list",
       R"({"sandbox_url":")" + S + R"(","path":""})",
       {},
       {},
       "sandbox_url and path are required",
       true},
      {"file_search",
       "file_search",
       R"({"sandbox_url":")" + S + R"(","file":"/a","regex":"^de[f]"})",
       {ok(kObj)},
       {"POST " + S + R"(/v1/file/search {"file":"/a","regex":"^de[f]"})" + kJson},
       kObjText,
       false,
       kObjSorted},
      {"file_search refuses an empty regex",
       "file_search",
       R"({"sandbox_url":")" + S + R"(","file":"/a","regex":""})",
       {},
       {},
       "sandbox_url, file, and regex are required",
       true},
      {"file_replace sends an empty old_str as it is",
       "file_replace",
       R"({"sandbox_url":")" + S + R"(","file":"/a","old_str":"","new_str":""})",
       {ok("{}")},
       {"POST " + S + R"(/v1/file/replace {"file":"/a","old_str":"","new_str":""})" + kJson},
       "{}",
       false,
       "{}"},
      {"file_replace refuses an empty file",
       "file_replace",
       R"({"sandbox_url":")" + S + R"(","file":"","old_str":"a","new_str":"b"})",
       {},
       {},
       "sandbox_url and file are required",
       true},
      {"port_wait without a timeout sends only the port",
       "port_wait",
       R"({"sandbox_url":")" + S + R"(","port":8000})",
       {ok(R"({"listening":true})")},
       {"POST " + S + R"(/v1/ports/wait {"port":8000})" + kJson},
       text({"{", R"(  "listening": true)", "}"}),
       false,
       R"({"listening":true})"},
      {"port_wait with a timeout, a negative port passed on",
       "port_wait",
       R"({"sandbox_url":")" + S + R"(","port":-1,"timeout_seconds":5})",
       {ok("{}")},
       {"POST " + S + R"(/v1/ports/wait {"port":-1,"timeout_seconds":5})" + kJson},
       "{}",
       false,
       "{}"},
      {"port_wait refuses port 0",
       "port_wait",
       R"({"sandbox_url":")" + S + R"(","port":0})",
       {},
       {},
       "sandbox_url and port are required",
       true},
      {"project_start",
       "project_start",
       R"({"sandbox_url":")" + S + R"(","name":"web"})",
       {ok(kObj)},
       {"POST " + S + R"(/v1/project/start {"name":"web"})" + kJson},
       kObjText,
       false,
       kObjSorted},
      {"project_start with restart uses the restart endpoint only",
       "project_start",
       R"({"sandbox_url":")" + S + R"(","name":"web","restart":true})",
       {ok("{}")},
       {"POST " + S + R"(/v1/project/restart {"name":"web"})" + kJson},
       "{}",
       false,
       "{}"},
      {"project_start refuses an empty name",
       "project_start",
       R"({"sandbox_url":")" + S + R"(","name":""})",
       {},
       {},
       "sandbox_url and name are required",
       true},
      {"project_stop",
       "project_stop",
       R"({"sandbox_url":")" + S + R"(","name":"web"})",
       {ok("{}")},
       {"POST " + S + R"(/v1/project/stop {"name":"web"})" + kJson},
       "{}",
       false,
       "{}"},
      {"project_stop refuses an empty url",
       "project_stop",
       R"({"sandbox_url":"","name":"web"})",
       {},
       {},
       "sandbox_url and name are required",
       true},
      {"project_start_all sends no body",
       "project_start_all",
       R"({"sandbox_url":")" + S + R"("})",
       {ok(kObj)},
       {"POST " + S + "/v1/project/start-all"},
       kObjText,
       false,
       kObjSorted},
      {"project_start_all refuses an empty url",
       "project_start_all",
       R"({"sandbox_url":""})",
       {},
       {},
       "sandbox_url is required",
       true},
      {"project_list",
       "project_list",
       R"({"sandbox_url":")" + S + R"("})",
       {ok(kObj)},
       {"GET " + S + "/v1/project/list"},
       kObjText,
       false,
       kObjSorted},
      {"project_list of a null answer",
       "project_list",
       R"({"sandbox_url":")" + S + R"("})",
       {ok("null")},
       {"GET " + S + "/v1/project/list"},
       "null",
       false},
      {"project_list refuses an empty url",
       "project_list",
       R"({"sandbox_url":""})",
       {},
       {},
       "sandbox_url is required",
       true},
      {"project_logs sends the name as a query value",
       "project_logs",
       R"({"sandbox_url":")" + S + R"(","name":"my app&x"})",
       {ok("{}")},
       {"GET " + S + "/v1/project/logs?name=my+app%26x"},
       "{}",
       false,
       "{}"},
      {"project_logs refuses an empty name",
       "project_logs",
       R"({"sandbox_url":")" + S + R"(","name":""})",
       {},
       {},
       "sandbox_url and name are required",
       true},
      {"code_close",
       "code_close",
       R"({"sandbox_url":")" + S + R"(","context_id":"ctx-1"})",
       {ok(kObj)},
       {"DELETE " + S + "/v1/code/contexts/ctx-1"},
       kObjText,
       false,
       kObjSorted},
      {"code_close shows the runtime's refusal",
       "code_close",
       R"({"sandbox_url":")" + S + R"(","context_id":"nope"})",
       {status(404, "not found")},
       {"DELETE " + S + "/v1/code/contexts/nope"},
       "DELETE " + S + "/v1/code/contexts/nope: status 404: not found",
       true},
      {"code_close refuses an empty id",
       "code_close",
       R"({"sandbox_url":")" + S + R"(","context_id":""})",
       {},
       {},
       "sandbox_url and context_id are required",
       true},
  };
  // The same checks as ProvisionerTools apply, with each case rebuilding the fixture.
  check(cases);
}

// A transport failure reaches the model as the client's text, never as a protocol error.
TEST_F(ToolsFixture, TransportFailureIsAnErrorResult) {
  // The send_error makes roundTrip fail before any response exists.
  transport_->answers.push_back(unreachable("tunnel: session closed: no live session"));
  Seen got = seen(call("file_read", R"({"sandbox_url":")" + S + R"(","file":"/a"})"));
  EXPECT_TRUE(got.is_error);
  EXPECT_NE(got.text.find("tunnel: session closed: no live session"), std::string::npos)
      << got.text;
  // rfind with position 0 checks for a prefix: the client puts the method and URL before the
  // transport's message.
  EXPECT_EQ(got.text.rfind("POST " + S + "/v1/file/read: ", 0), 0u) << got.text;
}

// The schema keeps missing required properties from ever reaching a handler.
TEST_F(ToolsFixture, MissingRequiredPropertyNeverReachesTheHandler) {
  // "{}" lacks the required sandbox_id, so schema validation rejects the call and it comes back as
  // an error result, not a protocol error.
  Seen got = seen(call("sandbox_create", "{}"));
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.text.rfind("validating \"arguments\": ", 0), 0u) << got.text;
  // No request reached the transport, which shows the handler never ran.
  EXPECT_TRUE(transport_->requests.empty());
}

// ---------------------------------------------------------------------------------------------
// sandbox_create's post-create hook

struct HookRecord {
  // This holds every SandboxInfo the hook received, in call order.
  std::vector<platform::SandboxInfo> seen;
  // When set, the hook returns this error after recording its call.
  std::optional<Error> fail_with;
};

asio::awaitable<Result<void>> recordingHook(std::shared_ptr<HookRecord> record, ContextPtr,
                                            platform::SandboxInfo info) {
  // The call is recorded before the failure check, so a failing hook still counts as a call.
  record->seen.push_back(std::move(info));
  if (record->fail_with) co_return *record->fail_with;
  co_return Result<void>{};
}

// Copies of the callable share one HookRecord through the shared_ptr, so the test sees what the
// client's copy recorded.
struct HookFn {
  std::shared_ptr<HookRecord> record;
  asio::awaitable<Result<void>> operator()(ContextPtr ctx, platform::SandboxInfo info) const {
    // Forwarding to a free coroutine that takes the shared_ptr by value keeps the record alive in
    // the coroutine frame, independent of this object's lifetime.
    return recordingHook(record, std::move(ctx), std::move(info));
  }
};

// Routes every log line into a vector for as long as it lives, and restores the normal output when
// it is destroyed.
class LogCapture {
 public:
  LogCapture() {
    // The lambda captures this, so the capture must outlive every log call made while it is
    // installed.
    log::setOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { log::resetOutput(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST_F(ToolsFixture, PostCreateHookRunsAfterTheCreateAndItsFailureIsOnlyLogged) {
  struct HookCase {
    const char* name;
    std::optional<Error> fail_with;
    Answer create;
    std::size_t want_hook_calls;
    std::string want_log;  // "" for none
  };
  // There are three cases: a hook that succeeds, a hook that fails on a successful create, and a
  // failed create that never reaches the hook.
  const std::vector<HookCase> cases = {
      {"hook succeeds", std::nullopt, ok(kInfo), 1, ""},
      {"hook fails", Error("bind trino: status 500: down"), ok(kInfo), 1,
       "sandbox_create: post-create hook: bind trino: status 500: down\n"},
      {"create fails, no hook", std::nullopt, status(500, "full"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HookRecord>();
    record->fail_with = c.fail_with;
    // Rebuilding with the hook gives the case a fresh client, so each case sees only its own
    // create.
    build(HookFn{record});
    // This is the only scripted answer; anything the hook itself might request would get "{}".
    transport_->answers.push_back(c.create);
    // The capture starts after build(), so only lines logged during the call are counted.
    LogCapture logs;
    Seen got = seen(call("sandbox_create", R"({"sandbox_id":"sb-1"})"));
    // ASSERT stops the remaining cases too, since indexing record->seen below depends on the
    // count.
    ASSERT_EQ(record->seen.size(), c.want_hook_calls);
    if (c.want_hook_calls > 0) {
      // The hook receives the sandbox URL from the provisioner's answer in kInfo.
      EXPECT_EQ(record->seen[0].SandboxURL, "http://sb");
      // A failing hook leaves the result exactly as a successful one: the failure appears only in
      // the log.
      EXPECT_FALSE(got.is_error);
      EXPECT_EQ(got.text, kInfoText);
      EXPECT_EQ(got.structured, kInfo);
    } else {
      EXPECT_TRUE(got.is_error);
    }
    if (c.want_log.empty()) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      ASSERT_EQ(logs.lines().size(), 1u);
      // The logger puts the date, time and source position first.
      const std::string& line = logs.lines()[0];
      // The size check keeps substr from starting past the end, which would throw.
      ASSERT_GE(line.size(), c.want_log.size());
      // The expected text is compared against the end of the line, past the logger's prefix.
      EXPECT_EQ(line.substr(line.size() - c.want_log.size()), c.want_log) << line;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// code_exec

// A 1x1 PNG and a tiny JPEG-ish payload: any bytes do, only the Base64 must be valid.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
// Only the Base64 text matters here, since the test compares it as it stands.
constexpr std::string_view kJpeg = "/9j/4AAQSkZJRg==";

// Ends every event with a blank line, which is what ends an event in a server-sent event stream:
// sse({"a"}) gives "a\n\n".
std::string sse(std::initializer_list<std::string_view> events) {
  std::string s;
  for (auto e : events) {
    s += e;
    s += "\n\n";
  }
  return s;
}

// Answers every request at once but an execution, which it holds until the caller gives up.
class HeldExecTransport final : public http::Transport {
 public:
  // Requests are recorded in describe() form, with their context left in place.
  std::vector<std::string> requests;

  asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    requests.push_back(describe(req));
    // Both the shell execution and the code execution URLs end in "/exec", so both are held.
    // Interrupts and context creation are answered at once.
    if (http::urlString(req.head.url).ends_with("/exec")) {
      // A deadline of time_point::max never passes, so only cancellation of the wait ends it.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      // redirect_error turns the cancellation into ec instead of an exception, and the call
      // returns it as an Error.
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return Error(ec);
    }
    http::Response resp;
    resp.status_code = 200;
    resp.status = "200";
    // Every request that is not held gets 200 with this body.
    resp.body = std::make_unique<StringBody>(R"({"interrupted":true})", std::nullopt);
    co_return resp;
  }
};

TEST(CancelledCalls, InterruptWhatTheyStartedOnceAndSaySo) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    std::vector<std::string> want_requests;
    std::string want_log;
  };
  // Each case gives the requests the cancelled call must make and the end of the single log line
  // it must write. A command with no session sends no interrupt.
  const std::vector<Case> cases = {
      {"command_run in a session",
       "command_run",
       R"({"sandbox_url":"http://sb","command":"sleep 30","session_id":"main"})",
       {R"(POST http://sb/v1/shell/exec {"command":"sleep 30","id":"main"})" + kJson,
        "POST http://sb/v1/shell/sessions/main/interrupt"},
       "command_run cancelled: interrupted shell session \"main\" of http://sb\n"},
      {"command_run in a session of its own",
       "command_run",
       R"({"sandbox_url":"http://sb","command":"sleep 30"})",
       {R"(POST http://sb/v1/shell/exec {"command":"sleep 30"})" + kJson},
       "command_run cancelled: its command ran in a session of its own, left to its timeout\n"},
      {"code_exec",
       "code_exec",
       R"({"sandbox_url":"http://sb","code":"import time","context_id":"k"})",
       {R"(POST http://sb/v1/code/contexts {"context_id":"k"})" + kJson,
        R"(POST http://sb/v1/code/contexts/k/exec {"code":"import time"})" + kJson,
        "POST http://sb/v1/code/contexts/k/interrupt"},
       "code_exec cancelled: interrupted code context \"k\" of http://sb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<HeldExecTransport>();
    // The client is built without a post-create hook.
    auto client = platform::NewClient(std::string(kProvisioner), "",
                                      std::make_shared<http::Client>(transport));
    ToolRegistry registry;
    Register(registry, client);
    CallToolRequest request;
    request.name = c.tool;
    // The request is built directly and invoked through the registry, without the dispatcher, so
    // schema validation and the initialize exchange are skipped.
    request.arguments = bj::parse(c.arguments);

    // The capture is created before the io_context, so every line the cancelled call logs is
    // counted.
    LogCapture logs;
    asio::io_context io;
    auto ctx = Context::make(io.get_executor());
    std::optional<ErasedOutcome> outcome;
    asio::co_spawn(io, registry.find(c.tool)->invoke(ctx, request),
                   [&](std::exception_ptr e, ErasedOutcome o) {
                     if (e) std::rethrow_exception(e);
                     outcome = std::move(o);
                   });
    // The client gives up once the execution is under way.
    asio::steady_timer give_up(io, std::chrono::milliseconds(20));
    // The timer's error code is ignored; cancel is called whenever the wait ends.
    give_up.async_wait([&](boost::system::error_code) { ctx->cancel(); });
    // The 10-second limit stops the test hanging if cancellation never ends the call; the check
    // below reports it.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(outcome) << "the call did not end";
    EXPECT_EQ(transport->requests, c.want_requests);
    // Exactly one line is allowed, so interrupting twice or logging extra lines fails the case.
    ASSERT_EQ(logs.lines().size(), 1u);
    // EndsWith skips the logger's prefix of date, time and source position.
    EXPECT_THAT(logs.lines()[0], ::testing::EndsWith(c.want_log));
  }
}

TEST_F(ToolsFixture, CodeExecGeneratesAContextAndLiftsImages) {
  // The stream carries three events: a stream event with stdout text, a result event with plain
  // text and two images, and a reply with the final status.
  const std::string stream = sse({
      R"(event: stream)"
      "\n"
      R"(data: {"name":"stdout","text":"a<b\n"})",
      std::string(R"(event: result)") + "\n" + R"(data: {"execution_count":3,"data":{)" +
          R"("text/plain":"<Figure>","image/png":")" + std::string(kPng) + R"(","image/jpeg":")" +
          std::string(kJpeg) + R"("}})",
      R"(event: reply)"
      "\n"
      R"(data: {"status":"ok"})",
  });
  // The context creation is answered with 409 "already exists", yet the call still goes on to
  // execute. The second answer is the event stream.
  transport_->answers = {status(409, R"({"message":"context ctx already exists"})"), ok(stream)};
  auto result = call("code_exec", R"({"sandbox_url":")" + S + R"(","code":"plot","timeout":30})");

  // Only two requests are made: the context creation and the execution.
  ASSERT_EQ(transport_->requests.size(), 2u);
  const std::string create = describe(transport_->requests[0]);
  std::smatch m;
  // regex_match must match the whole line, so the braces and brackets are escaped. The generated
  // id is "ctx-" followed by 8 lowercase hex digits.
  ASSERT_TRUE(std::regex_match(
      create, m,
      std::regex("POST " + S + R"re(/v1/code/contexts \{"context_id":"(ctx-[0-9a-f]{8})"\})re" +
                 std::string(R"( \[application/json\])"))))
      << create;
  // The generated id is captured so the later expectations can include it.
  const std::string id = m[1];
  // The execution goes to the generated context, and the timeout is passed on as given.
  EXPECT_EQ(describe(transport_->requests[1]), "POST " + S + "/v1/code/contexts/" + id +
                                                   R"(/exec {"code":"plot","timeout":30})" + kJson);
  // The execution asks for an event stream.
  EXPECT_EQ(transport_->requests[1].head.headers.get("Accept"), "text/event-stream");

  const auto& obj = result.as_object();
  // On success the isError key is left out entirely, not set to false.
  EXPECT_FALSE(obj.contains("isError"));
  const auto& content = obj.at("content").as_array();
  // There is one text item, then one item per image.
  ASSERT_EQ(content.size(), 3u);
  // Images are numbered in the order they arrived in the event, image/png first. The rendered JSON
  // sorts keys, so #2 is listed before #1. The text's top-level fields keep their declared order.
  EXPECT_EQ(content[0].at("text").as_string(),
            text({"{", R"(  "context_id": ")" + id + R"(",)", R"(  "status": "ok",)",
                  R"(  "execution_count": 3,)", R"(  "stdout": "a\u003cb\n",)", R"(  "result": {)",
                  R"(    "image/jpeg": "\u003cimage/jpeg rendered as image #2\u003e",)",
                  R"(    "image/png": "\u003cimage/png rendered as image #1\u003e",)",
                  R"(    "text/plain": "\u003cFigure\u003e")", "  }", "}"}));
  // Each image item carries the original Base64 and its MIME type, in numbering order.
  EXPECT_EQ(bj::serialize(content[1]),
            R"({"type":"image","data":")" + std::string(kPng) + R"(","mimeType":"image/png"})");
  EXPECT_EQ(bj::serialize(content[2]),
            R"({"type":"image","data":")" + std::string(kJpeg) + R"(","mimeType":"image/jpeg"})");
  // The structured copy holds the same placeholders, with keys sorted and no escaping of "<".
  EXPECT_EQ(
      bj::serialize(obj.at("structuredContent")),
      R"({"context_id":")" + id +
          R"(","execution_count":3,"result":{"image/jpeg":"<image/jpeg rendered as image #2>",)"
          R"("image/png":"<image/png rendered as image #1>","text/plain":"<Figure>"},)"
          R"("status":"ok","stdout":"a<b\n"})");
}

TEST_F(ToolsFixture, CodeExecCapsImagesAtEightAndSaysSo) {
  // Ten display events each carry one PNG.
  std::string stream;
  for (int i = 0; i < 10; ++i) {
    stream += "event: display\ndata: {\"data\":{\"image/png\":\"" + std::string(kPng) + "\"}}\n\n";
  }
  // The first answer lets the context "k" be created; the second is the stream.
  transport_->answers = {ok("{}"), ok(stream)};
  auto result = call("code_exec", R"({"sandbox_url":")" + S + R"(","code":"x","context_id":"k"})");
  const auto& content = result.at("content").as_array();
  // Nine items are one text item plus eight images; the ninth and tenth images are not attached.
  ASSERT_EQ(content.size(), 9u);
  // The note about the cap is appended to stdout, starting with a newline, even though the code
  // printed nothing.
  const std::string stdout_text(result.at("structuredContent").at("stdout").as_string());
  EXPECT_EQ(
      stdout_text,
      "\n[qo-sandbox] 8 of 10 images rendered inline; the rest are referenced in JSON but not "
      "attached as content.\n");
  // The two left over stay as Base64 in the JSON.
  const auto& displays = result.at("structuredContent").at("displays").as_array();
  // The tenth display keeps its Base64 unchanged, while the eighth is the last one replaced by a
  // placeholder.
  EXPECT_EQ(displays[9].at("data").at("image/png").as_string(), kPng);
  EXPECT_EQ(displays[7].at("data").at("image/png").as_string(), "<image/png rendered as image #8>");
}

TEST_F(ToolsFixture, CodeExecFailures) {
  // Giving context_id "k" makes the context name predictable in the expected requests.
  const std::string url_args = R"({"sandbox_url":")" + S + R"(","code":"1","context_id":"k"})";
  const std::string exec_url = "POST " + S + R"(/v1/code/contexts/k/exec {"code":"1"})" + kJson;
  const std::string create_url = "POST " + S + R"(/v1/code/contexts {"context_id":"k"})" + kJson;
  struct FailCase {
    const char* name;
    std::string args;
    std::vector<Answer> answers;
    std::vector<std::string> want_sent;
    std::string want_text;
    bool want_error;
    std::string want_structured;
  };
  // Failures before anything runs report {"status":""}. A 503 on context creation stops the call,
  // but a 400 whose body says the context exists lets the execution go ahead. A stream that breaks
  // off keeps what arrived, marked "incomplete", with the read error as text. A stream with no
  // reply event is also "incomplete", but not an error. The reply event is read even without a
  // blank line after it.
  const std::vector<FailCase> cases = {
      {"empty code",
       R"({"sandbox_url":")" + S + R"(","code":""})",
       {},
       {},
       "sandbox_url and code are required",
       true,
       R"({"status":""})"},
      {"empty url",
       R"({"sandbox_url":"","code":"1"})",
       {},
       {},
       "sandbox_url and code are required",
       true,
       R"({"status":""})"},
      {"context creation refused for another reason: nothing runs",
       url_args,
       {status(503, R"({"message":"kernel pool full"})")},
       {create_url},
       "POST " + S + "/v1/code/contexts: kernel pool full (status 503)",
       true,
       R"({"status":""})"},
      {"a context that exists is used",
       url_args,
       {status(400, "context exists"), ok("event: reply\ndata: {\"status\":\"ok\"}\n")},
       {create_url, exec_url},
       text({"{", R"(  "context_id": "k",)", R"(  "status": "ok")", "}"}),
       false,
       R"({"context_id":"k","status":"ok"})"},
      {"the runtime refuses the execution",
       url_args,
       {ok("{}"), status(404, R"({"message":"context not found"})")},
       {create_url, exec_url},
       "exec: context not found (status 404)",
       true,
       R"({"status":""})"},
      {"a stream that breaks off keeps what arrived",
       url_args,
       {ok("{}"), brokenOff("event: stream\ndata: {\"text\":\"half\"}\n\n", "unexpected EOF")},
       {create_url, exec_url},
       "unexpected EOF",
       true,
       R"({"status":"incomplete","stdout":"half"})"},
      {"a stream without a reply is incomplete, not an error",
       url_args,
       {ok("{}"), ok("event: stream\ndata: {\"name\":\"stderr\",\"text\":\"warn\"}\n\n")},
       {create_url, exec_url},
       text({"{", R"(  "context_id": "k",)", R"(  "status": "incomplete",)",
             R"(  "stderr": "warn")", "}"}),
       false,
       R"({"context_id":"k","status":"incomplete","stderr":"warn"})"},
  };
  // This loop matches ToolCases::check but does not check the number of content items.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the fixture, so its scripted answers and recorded requests start empty.
    build();
    transport_->answers.assign(c.answers.begin(), c.answers.end());
    Seen got = seen(call("code_exec", c.args));
    EXPECT_EQ(sent(), c.want_sent);
    EXPECT_EQ(got.text, c.want_text);
    EXPECT_EQ(got.is_error, c.want_error);
    EXPECT_EQ(got.structured, c.want_structured);
  }
}

}  // namespace
}  // namespace corvane::mcp::testing
