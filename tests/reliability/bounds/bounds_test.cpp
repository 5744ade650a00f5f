// Bounds on what a hostile or broken peer can make `corvane stdio` hold or wait for, through
// the real binary against the testbed: answers past their size, event streams that never end,
// answers that would make a line longer than the client may read, and calls whose arguments
// cost far more parsed than their bytes.
//
// For every case the call is answered with a clear error well within a generous bound (only a
// hang reaches it), no line on standard output is longer than the server's own input bound,
// and the next call succeeds. The peak memory of each process is printed for
// tests/reliability/README.md; it is not asserted here (figures belong to benchmarks).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/mcp_pipe.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testbed::script;

// What one MCP message may be, either way.
constexpr std::size_t kMaxLine = 16 << 20;

// Peak resident memory of a live process, from /proc (VmHWM), in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t longestLine(const std::string& out) {
  std::size_t longest = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    longest = std::max(longest, nl - at);
    at = nl + 1;
  }
  return longest;
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  out.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

class BoundsTest : public testbed::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    sandbox_url_ = tb().createSandbox("sb");
  }
  void TearDown() override { tb().clearFaults(); }

  std::string sandbox_url_;
};

struct HostileCase {
  std::string name;
  json::object script;
  std::string tool;  // file_read, code_exec or sandbox_list
  std::string want;  // the tool error's text contains this
};

TEST_F(BoundsTest, HostileAnswersAreRefusedAtOnce) {
  const std::string mib(1 << 20, 'x');
  const json::object output_event{
      {"event", "stream"}, {"data", {{"name", "stdout"}, {"text", std::string(64 << 10, 'o')}}}};
  const json::object display_event{{"event", "display"},
                                   {"data", {{"data", {{"text/plain", "d"}}}}}};
  std::string values = "[0";
  for (int i = 0; i < 1'500'000; ++i) values += ",0";
  values += "]";
  const std::string read_path = "/v1/file/read";
  const std::string exec_path = "/v1/code/contexts/k1/exec";
  const HostileCase cases[] = {
      {"a 40 MiB file_read answer",
       script("runtime", "POST", read_path, {{"body", mib}, {"repeat", 40}}), "file_read",
       "read response: body larger than 16 MiB"},
      {"a file_read answer that never ends",
       script("runtime", "POST", read_path, {{"body", mib}, {"repeat", -1}}), "file_read",
       "read response: body larger than 16 MiB"},
      {"a file_read answer of 1.5 million values in 3 MiB",
       script("runtime", "POST", read_path, {{"json", json::parse(values)}}), "file_read",
       "JSON input holds more than 1048576 values"},
      {"a 6 MiB file_read answer whose result is 70 MiB",
       script("runtime", "POST", read_path, {{"json", {{"content", std::string(6 << 20, '<')}}}}),
       "file_read",
       "result larger than the 16777216 bytes one message may carry: refused before it was "
       "written"},
      {"code_exec output that never ends",
       script("runtime", "POST", exec_path, {{"sse", json::array{output_event}}, {"repeat", -1}}),
       "code_exec", "event stream: longer than 16 MiB"},
      {"code_exec displays that never end",
       script("runtime", "POST", exec_path, {{"sse", json::array{display_event}}, {"repeat", -1}}),
       "code_exec", "event stream: more than 100 displays"},
      {"a 4 MB sandboxes answer of a million {}, each a record of defaults",
       script("provisioner", "GET", "/api/sandboxes",
              {{"body", "{\"sandboxes\":[{}" + repeated(",{}", 999'999) + "]}"}}),
       "sandbox_list", "json: more than 10000 records in one value"},
      {"a code_exec line past 8 MiB that never ends",
       script("runtime", "POST", exec_path, {{"body", mib}, {"repeat", -1}}), "code_exec",
       "event stream: line longer than 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpPipe mcp(env_, 120s);
    mcp.initialize();
    tb().script(c.script);
    json::object args{{"sandbox_url", sandbox_url_}};
    if (c.tool == "sandbox_list") {
      args = {};
    } else if (c.tool == "file_read") {
      args["file"] = "/workspace/big";
    } else {
      args["context_id"] = "k1";
      args["code"] = "print(1)";
    }
    const auto start = Clock::now();
    const int id = mcp.sendTool(c.tool, args);
    auto failed = mcp.toolResult(id, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(isError(failed)) << firstText(failed).substr(0, 300);
    EXPECT_NE(firstText(failed).find(c.want), std::string::npos)
        << firstText(failed).substr(0, 300);

    auto after = mcp.tool("sandbox_list");
    EXPECT_FALSE(isError(after)) << json::serialize(after);
    const long peak = peakKiB(mcp.proc().pid());
    mcp.proc().closeStdin();
    auto r = mcp.proc().wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_LE(longestLine(r.out), kMaxLine);
    std::printf("[bounds] %s: answered in %lld ms, peak RSS %ld KiB, longest line %zu bytes\n",
                c.name.c_str(), static_cast<long long>(took.count()), peak, longestLine(r.out));
    tb().admin("DELETE", "/admin/scripts");
  }
}

// Arguments parsed cost many times their bytes, so calls in flight are bounded by the values
// they hold as well: calls that would pass the bound are refused with a clear error and
// nothing else is lost; a message of more values than one may hold is refused outright.
TEST_F(BoundsTest, HeavyCallsInFlightAreBoundedByWhatTheyCostParsed) {
  // A call carrying 800,000 values in 1.6 MB (in its _meta, which no schema checks).
  std::string zeros = "[0";
  for (int i = 1; i < 800'000; ++i) zeros += ",0";
  zeros += "]";
  const auto heavy = [&](int id, const std::string& values) {
    return fmt::format(
               R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"sandbox_list",)"
               R"("arguments":{{}},"_meta":{{"values":{}}}}}}})",
               id, values) +
           "\n";
  };
  // Held long enough for the third call to be refused beside them; only a hang outlasts it.
  tb().script(script("provisioner", "GET", "/api/sandboxes",
                     {{"json", json::object{{"sandboxes", json::array{}}}},
                      {"delay_ms", 8000},
                      {"sticky", true}}));

  McpPipe mcp(env_, 120s);
  mcp.initialize();
  mcp.proc().writeStdin(heavy(101, zeros) + heavy(102, zeros));
  ASSERT_TRUE(mcp.pumpUntil(
      [&] { return tb().requests("provisioner", "GET", "/api/sandboxes").size() >= 2; }, 30s));
  // A third would pass the bound: refused at once, while the two are held.
  mcp.proc().writeStdin(heavy(103, zeros));
  auto busy = mcp.response(103, 30s);
  ASSERT_TRUE(busy.contains("error")) << json::serialize(busy).substr(0, 300);
  EXPECT_EQ(busy.at("error").at("code"), -32000);
  EXPECT_EQ(busy.at("error").at("message"),
            "server busy: 2 calls in flight; retry when some have finished");
  // One message of more values than any may hold.
  std::string too_many = "[0";
  for (int i = 1; i < 1'100'000; ++i) too_many += ",0";
  too_many += "]";
  mcp.proc().writeStdin(heavy(104, too_many));
  ASSERT_TRUE(mcp.proc().waitFor("message holds more than 1048576 JSON values", 30s));
  const long peak = peakKiB(mcp.proc().pid());

  EXPECT_TRUE(mcp.response(101, 30s).contains("result"));
  EXPECT_TRUE(mcp.response(102, 30s).contains("result"));
  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  std::printf("[bounds] two calls of 800,000 values held, a third refused: peak RSS %ld KiB\n",
              peak);
}

// What a client sends that this server repeats or passes on: the reply to each line comes at
// once, carries the client's id, is no longer than the answer bound, and nothing unsound
// reaches the platform.
TEST_F(BoundsTest, ClientTextIsReadAndRepeatedWithinBounds) {
  // 15 MiB of "<", written six-fold ("\u003c") wherever it is repeated whole.
  const std::string huge(15 << 20, '<');
  const auto line = [](int id, const std::string& method, const std::string& params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method,
                       params) +
           "\n";
  };
  struct Case {
    std::string name;
    std::string line;
    std::string want;  // in the error's message or the tool result's text
  };
  const std::string write_args =
      R"("sandbox_url":")" + sandbox_url_ + R"(","file":"/workspace/cut.txt")";
  const Case cases[] = {
      {"a lone surrogate escape, as JSON.stringify writes half an emoji",
       line(201, "tools/call",
            R"({"name":"file_write","arguments":{)" + write_args +
                R"(,"content":"emoji cut \ud83d"}})"),
       ""},
      {"a 15 MiB protocol version in _meta",
       line(
           202, "tools/call",
           R"({"name":"sandbox_list","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":")" +
               huge + R"("}})"),
       "Unsupported protocol version: <<<"},
      {"a 15 MiB method", line(203, huge, "{}"), "Method not found: <<<"},
      {"a 15 MiB tool name",
       line(204, "tools/call", R"({"name":")" + huge + R"(","arguments":{}})"),
       "unknown tool \"<<<"},
      {"a timeout of 1e999",
       line(205, "tools/call",
            R"({"name":"command_run","arguments":{"sandbox_url":")" + sandbox_url_ +
                R"(","command":"true","timeout":1e999}})"),
       "validating \"arguments\": /timeout: number out of range"},
      {"a timeout of -1e999",
       line(206, "tools/call",
            R"({"name":"command_run","arguments":{"sandbox_url":")" + sandbox_url_ +
                R"(","command":"true","timeout":-1e999}})"),
       "validating \"arguments\": /timeout: number out of range"},
  };
  McpPipe mcp(env_, 120s);
  mcp.initialize();
  for (int i = 0; const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = 201 + i++;
    tb().clearRequests();
    const auto start = Clock::now();
    mcp.proc().writeStdin(c.line);
    auto answer = mcp.response(id, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_FALSE(answer.empty()) << "the call is answered, to its own id";
    std::string text;
    if (auto* error = answer.if_contains("error")) {
      text = json::value_to<std::string>(error->at("message"));
      EXPECT_EQ(text.find(std::string(2000, '<')), std::string::npos) << "cut";
      EXPECT_NE(text.find(" more bytes cut]"), std::string::npos) << text.substr(0, 200);
      if (auto* data = error->as_object().if_contains("data")) {
        EXPECT_LE(json::serialize(*data).size(), 64u << 10);
      }
    } else {
      const auto& result = answer.at("result").as_object();
      text = firstText(result);
      EXPECT_EQ(isError(result), !c.want.empty()) << text;
    }
    EXPECT_NE(text.find(c.want), std::string::npos) << text.substr(0, 300);
    if (c.name.starts_with("a timeout")) {
      EXPECT_EQ(tb().requests("runtime").size(), 0u) << "nothing reaches the platform";
    }
    if (c.name.starts_with("a lone")) {
      auto writes = tb().requests("runtime", "POST", "/v1/file/write");
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(json::parse(json::value_to<std::string>(writes[0].at("body"))).at("content"),
                "emoji cut \xEF\xBF\xBD");
    }
    std::printf("[bounds] %s: answered in %lld ms, peak RSS %ld KiB\n", c.name.c_str(),
                static_cast<long long>(took.count()), peakKiB(mcp.proc().pid()));
  }
  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_LE(longestLine(r.out), kMaxLine);
  std::printf("[bounds] client text: longest line %zu bytes\n", longestLine(r.out));
}

}  // namespace
}  // namespace corvane::e2e
