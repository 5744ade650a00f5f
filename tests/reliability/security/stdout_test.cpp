// Under `corvane stdio` standard output carries the protocol and nothing else, even when a
// library in the process prints to it: a preloaded stand-in writes to descriptor 1 and through
// the C library's stdout every time the broker is dialled, and those lines must come out on
// standard error while every line on standard output stays one JSON-RPC message. The same run
// applies a stored binding holding a secret value whose post fails: the failure is logged, the
// value is not.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/mcp_pipe.hpp"
#include "e2e/run.hpp"
#include "testbed/testbed.hpp"

namespace corvane::security {
namespace {

namespace json = boost::json;
using e2e::TempDir;

constexpr std::string_view kSecret = "pg-password-kept-off-the-log";

TEST(StdioStdout, CarriesOnlyTheProtocolWhateverALibraryPrints) {
  testbed::Testbed tb;
  TempDir d;
  const std::string cfg = tb.writeConfig(d.path(), {.device = "laptop", .cluster = "dev"});
  e2e::writeFile(d / "services/dev/shared-postgres.json",
                 "{\n  \"service\": \"shared-postgres\",\n  \"env\": {\n    \"PGPASSWORD\": \"" +
                     std::string(kSecret) + "\"\n  }\n}\n",
                 0600);
  tb.script({{"component", "provisioner"},
             {"method", "POST"},
             {"path", "/api/sandboxes/sb-sec/bindings"},
             {"status", 500},
             {"body", "bindings are down"}});

  // A sanitizer build wants its runtime first among the loaded libraries; the preloaded one
  // may go before it. The suite's own sanitizer options still apply.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* suite = std::getenv("ASAN_OPTIONS"); suite != nullptr && *suite != '\0') {
    asan_options = std::string(suite) + ":" + asan_options;
  }
  e2e::Env env{
      {"CORVANE_CONFIG", cfg}, {"LD_PRELOAD", STRAY_STDOUT_LIB}, {"ASAN_OPTIONS", asan_options}};
  e2e::McpPipe mcp(env);
  ASSERT_FALSE(mcp.initialize().empty());
  ASSERT_FALSE(mcp.call("tools/call",
                        {{"name", "sandbox_create"}, {"arguments", {{"sandbox_id", "sb-sec"}}}})
                   .empty());
  // A lost tunnel makes the supervisor dial again: more stray output while serving.
  tb.fault("drop");
  tb.tunnels(1, 10000);
  ASSERT_FALSE(mcp.call("tools/list").empty());
  mcp.proc().closeStdin();
  auto r = mcp.proc().wait();
  EXPECT_EQ(r.code, 0) << r.err;

  // Every line on standard output is a JSON-RPC message, and the last one is complete.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  std::size_t pos = 0, nl;
  while ((nl = r.out.find('\n', pos)) != std::string::npos) {
    const std::string line = r.out.substr(pos, nl - pos);
    pos = nl + 1;
    json::error_code ec;
    auto v = json::parse(line, ec);
    EXPECT_FALSE(ec) << "not JSON on stdout: " << line;
    if (!ec) {
      EXPECT_EQ(v.as_object().at("jsonrpc"), "2.0") << line;
    }
  }
  // The stray lines were written (at the first dial and at the re-dial) and went to stderr.
  EXPECT_NE(r.err.find("stray write from a library\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stray printf from a library\n"), std::string::npos) << r.err;

  // The binding went out with its value, its failure was logged without it.
  auto posts = tb.requests("provisioner", "POST", "/api/sandboxes/sb-sec/bindings");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(std::string(posts[0].at("body").as_string()).find(kSecret), std::string::npos);
  EXPECT_NE(r.err.find("zeq: cluster-default bind \"shared-postgres\" → sandbox sb-sec failed: "
                       "status=500 body=bindings are down"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace corvane::security
