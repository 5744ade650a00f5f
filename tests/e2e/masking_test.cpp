// Secrets never come back through the AI: `corvane stdio` against the local platform, which
// really runs the sandbox's shell and Python. Values bound and staged from the terminal appear
// in no answer, progress message or log line, whatever form a command gives them, and
// `[secret NAME]` does; a value too short to mask is left alone and counted by `status`; and
// no file under the configuration directory holds a staged value in a readable form.

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "e2e/mcp_pipe.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The bound password (stored as a cluster default), the staged token (`env set`, also a valid
// sandbox id), the one-shot trino password, and a value too short to mask.
const std::string kBoundPassword = "pg-Bound-Passw0rd-77";
const std::string kToken = "tok-9f8e7d6c5b4a3f2e";
const std::string kTrinoPassword = "trino/One+Shot=Secret";
const std::string kPin = "4321";

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string base64Of(std::string_view s) {
  static constexpr std::string_view kA =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16 |
                       static_cast<unsigned char>(s[i + 1]) << 8 |
                       static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kA[(v >> k) & 63];
  }
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    if (i + 1 < s.size()) out += kA[(v >> 6) & 63];
  }
  return out;
}

void forEachFile(const std::string& dir, const std::function<void(const std::string&)>& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      forEachFile(path, f);
    } else if (S_ISREG(st.st_mode)) {
      f(path);
    }
  }
  ::closedir(d);
}

class MaskingTest : public testbed::Fixture {
 protected:
  static void SetUpTestSuite() {
    tb_ = new testbed::Testbed(testbed::Options{.tls = true, .clusters = {}, .args = {"-local"}});
  }

  Env withVars(Env vars) const {
    vars.insert(env_.begin(), env_.end());
    return vars;
  }
};

TEST_F(MaskingTest, KnownValuesNeverComeBack) {
  // Stored before `stdio` starts: applied to every sandbox it creates.
  auto bound = run({"service", "bind", "shared-postgres", "--from-env"},
                   withVars({{"PGHOST", "db.internal"},
                             {"PGPORT", "5432"},
                             {"PGUSER", "app_user"},
                             {"PGPASSWORD", kBoundPassword},
                             {"PGDATABASE", "appdb"}}));
  ASSERT_EQ(bound.code, 0) << bound.err;

  McpPipe mcp(env_, 120s);
  mcp.initialize();
  auto created = mcp.tool("sandbox_create", {{"sandbox_id", "sb1"}});
  ASSERT_FALSE(isError(created)) << json::serialize(created);
  const std::string url(created["structuredContent"].as_object().at("sandbox_url").as_string());

  // Staged while `stdio` runs: masked from the next call on.
  auto staged = run({"env", "set", "--sandbox", "sb1", "API_TOKEN", kToken}, env_);
  ASSERT_EQ(staged.code, 0) << staged.err;
  auto pin = run({"env", "set", "--sandbox", "sb1", "PIN", kPin}, env_);
  ASSERT_EQ(pin.code, 0) << pin.err;
  auto oneshot = run({"service", "bind", "--sandbox", "sb1", "trino", "--from-env"},
                     withVars({{"TRINO_URL", "http://trino.internal:8080"},
                               {"TRINO_USER", "analyst"},
                               {"TRINO_PASSWORD", kTrinoPassword}}));
  ASSERT_EQ(oneshot.code, 0) << oneshot.err;

  struct Call {
    std::string name, tool;
    json::object args;
    std::vector<std::string> labels;  // each must show
  } calls[] = {
      {"env",
       "command_run",
       {{"sandbox_url", url}, {"command", "env"}},
       {"[secret PGPASSWORD]", "[secret API_TOKEN]", "[secret TRINO_PASSWORD]"}},
      {"base64",
       "command_run",
       {{"sandbox_url", url}, {"command", "printenv API_TOKEN | base64"}},
       {"[secret API_TOKEN]"}},
      {"url-encoded",
       "command_run",
       {{"sandbox_url", url},
        {"command",
         "python3 -c 'import os,urllib.parse as u; print(u.quote(os.environ[\"TRINO_PASSWORD\"], "
         "safe=\"\"))'"}},
       {"[secret TRINO_PASSWORD]"}},
      {"split over two outputs",
       "code_exec",
       {{"sandbox_url", url},
        {"code",
         "import os, sys, time\nv = os.environ['API_TOKEN']\nprint(v[:7], end='')\n"
         "sys.stdout.flush()\ntime.sleep(0.3)\nprint(v[7:])\n"}},
       {"[secret API_TOKEN]"}},
      {"written to a file",
       "command_run",
       {{"sandbox_url", url}, {"command", "printenv PGPASSWORD > /workspace/pw.txt && echo done"}},
       {}},
      {"file read",
       "file_read",
       {{"sandbox_url", url}, {"file", "/workspace/pw.txt"}},
       {"[secret PGPASSWORD]"}},
      {"error text",
       "file_read",
       {{"sandbox_url", url}, {"file", "/no/such/" + kToken}},
       {"[secret API_TOKEN]"}},
      // The sandbox id lands in the log line of the bindings applied to it.
      {"log line", "sandbox_create", {{"sandbox_id", kToken}}, {"[secret API_TOKEN]"}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto r = mcp.tool(c.tool, c.args);
    const std::string text = json::serialize(r);
    for (const auto& label : c.labels) EXPECT_NE(text.find(label), std::string::npos) << text;
  }
  mcp.proc().closeStdin();
  auto done = mcp.proc().wait();
  EXPECT_EQ(done.code, 0);

  for (const auto& value : {kBoundPassword, kToken, kTrinoPassword}) {
    EXPECT_EQ(done.out.find(value), std::string::npos) << value;
    EXPECT_EQ(done.err.find(value), std::string::npos) << value;
    EXPECT_EQ(done.out.find(base64Of(value).substr(0, 16)), std::string::npos) << value;
  }
  EXPECT_NE(done.err.find("sandbox [secret API_TOKEN]"), std::string::npos) << done.err;
  // Too short to mask: left as it is.
  auto short_one = run({"status"}, env_);
  EXPECT_EQ(short_one.code, 0);
  // PGPORT, PGDATABASE, PIN and TRINO_USER.
  EXPECT_NE(short_one.out.find("secrets:  4 known values too short to mask (under 8 bytes)\n"),
            std::string::npos)
      << short_one.out;
  EXPECT_EQ(short_one.out.find(kPin), std::string::npos);
}

// Only fingerprints of the staged values stay on the laptop: no file under the configuration
// directory holds one as it is, in hex or in Base64.
TEST_F(MaskingTest, StagedValuesAreNowhereOnDisk) {
  tb().createSandbox("sb2");
  auto staged = run({"env", "set", "--sandbox", "sb2", "API_TOKEN", kToken}, env_);
  ASSERT_EQ(staged.code, 0) << staged.err;
  auto oneshot = run({"service", "bind", "--sandbox", "sb2", "trino", "--from-env"},
                     withVars({{"TRINO_URL", "http://trino.internal:8080"},
                               {"TRINO_USER", "analyst"},
                               {"TRINO_PASSWORD", kTrinoPassword}}));
  ASSERT_EQ(oneshot.code, 0) << oneshot.err;
  std::size_t files = 0;
  forEachFile(dir_.path(), [&](const std::string& path) {
    ++files;
    const std::string bytes = readFile(path);
    for (const auto& value : {kToken, kTrinoPassword}) {
      for (const auto& form : {value, hexOf(value), base64Of(value)}) {
        EXPECT_EQ(bytes.find(form), std::string::npos) << path << " holds " << form;
      }
    }
  });
  EXPECT_TRUE(exists(dir_ / "fingerprints.jsonl"));
  EXPECT_EQ(fileMode(dir_ / "fingerprints.jsonl"), 0600);
  EXPECT_GT(files, 1u);
}

}  // namespace
}  // namespace corvane::e2e
