// The cluster-default bindings store and the post-create hook: files, modes and format on
// disk, what a listing reads, which names are refused, and what the hook posts and logs, with
// a recording transport in place of the tunnel.

#include "cli/binds.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "cli/block_on.hpp"
#include "cli/tunnel_client.hpp"
#include "e2e/log_messages.hpp"
#include "e2e/run.hpp"
#include "log/log.hpp"

namespace corvane::cli {
namespace {

namespace asio = boost::asio;

// Serves a fixed string as a response body. Each read copies as much as fits from offset at_ and
// then advances it. Once the string is used up, reads return 0. For example, a 4-byte buffer over
// "boom" gets 4 bytes, and the next read gets 0.
class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    std::size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  // Writes take nothing and close always succeeds; the hook under test only reads response bodies.
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer) override { co_return 0; }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

// Answers each binding post with the status scripted for its service (200 by default).
class RecordingTransport final : public http::Transport {
 public:
  // One request as the transport saw it, with the body kept as the exact JSON text that was
  // posted.
  struct Seen {
    std::string method, target, content_type, body;
  };
  std::vector<Seen> seen;
  // Maps a service name to the status its post gets. A request matches when its body contains the
  // exact text "service":"<name>".
  std::map<std::string, int> status_for;

  // Records the request before choosing a status, so failed posts are counted in seen too. The map
  // is walked in key order and each match overwrites the last, so if several names matched, the
  // last one in sorted order would win. A 200 gets the body "{}". Any other status gets "boom",
  // which is the text the hook's error messages quote.
  asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    std::string target = req.head.url.path;
    seen.push_back(
        {req.head.method, target, std::string(req.head.headers.get("Content-Type")), req.body});
    int status = 200;
    for (const auto& [service, s] : status_for) {
      if (req.body.find("\"service\":\"" + service + "\"") != std::string::npos) status = s;
    }
    http::Response resp;
    resp.status_code = status;
    resp.status = std::to_string(status);
    resp.body = std::make_unique<StringBody>(status == 200 ? "{}" : "boom");
    co_return resp;
  }
};

class BindsTest : public ::testing::Test {
 protected:
  // Points the configuration path into the temporary directory, so the store lives under
  // dir_/cfg/services/<cluster>. It also captures every log line in logged_.
  void SetUp() override {
    ::setenv("CORVANE_CONFIG", (dir_ / "cfg/corvane.json").c_str(), 1);
    log::setOutput([this](std::string_view line) { logged_.emplace_back(line); });
  }
  // Log output is restored first, so that no later line is sent to this fixture's vector.
  void TearDown() override {
    log::resetOutput();
    ::unsetenv("CORVANE_CONFIG");
  }
  // The directory the store is expected to use for one cluster, found from the configuration path
  // set in SetUp.
  std::string clusterDir(const std::string& cluster) { return dir_ / ("cfg/services/" + cluster); }
  // The log lines without their date, time and source prefix.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : logged_) out.push_back(e2e::logMessage(l));
    return out;
  }
  // Builds the hook over a platform client whose HTTP client goes through the recording transport.
  // It then calls the hook with a null first argument and a SandboxInfo that carries only the id,
  // and blocks until the coroutine finishes.
  Result<void> runHook(const std::string& cluster, std::shared_ptr<RecordingTransport> rt,
                       const std::string& sandbox) {
    auto hook =
        applyClusterDefaults(cluster, newTunnelPlatformClient(std::make_shared<http::Client>(rt)));
    platform::SandboxInfo info;
    info.SandboxID = sandbox;
    return blockOn(hook(nullptr, std::move(info)));
  }

  e2e::TempDir dir_;
  std::vector<std::string> logged_;
};

// Env keys are saved in sorted order: B=2, A=1 is written as A then B. The file uses a two-space
// indent and ends in a newline. The file gets mode 0600, and each directory created on the way
// gets 0700.
TEST_F(BindsTest, SavedFileFormatModesAndReplacement) {
  ASSERT_TRUE(
      saveBind("dev", {"pg", "15", std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}}}));
  const std::string path = clusterDir("dev") + "/pg.json";
  EXPECT_EQ(bindFilePath("dev", "pg"), path);
  EXPECT_EQ(bindsDir("dev"), clusterDir("dev"));
  // With no cluster there is no store directory, and an empty path comes back.
  EXPECT_EQ(bindsDir(""), "");
  EXPECT_EQ(e2e::readFile(path),
            "{\n  \"service\": \"pg\",\n  \"version\": \"15\",\n  \"env\": {\n"
            "    \"A\": \"1\",\n    \"B\": \"2\"\n  }\n}\n");
  EXPECT_EQ(e2e::fileMode(path), 0600);
  EXPECT_EQ(e2e::fileMode(clusterDir("dev")), 0700);
  EXPECT_EQ(e2e::fileMode(dir_ / "cfg/services"), 0700);

  // Saving again replaces the whole record; no version means no key.
  ASSERT_TRUE(saveBind("dev", {"pg", "", std::map<std::string, std::string>{{"C", "3"}}}));
  EXPECT_EQ(e2e::readFile(path),
            "{\n  \"service\": \"pg\",\n  \"env\": {\n    \"C\": \"3\"\n  }\n}\n");
  // The outer result reports I/O or parse failure. The inner value is empty when no record exists
  // for the name.
  auto loaded = loadBind("dev", "pg");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Env->at("C"), "3");
  // An unknown service is a success with nothing inside, not an error.
  auto missing = loadBind("dev", "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Deleting removes only the record's file and is idempotent.
  EXPECT_TRUE(deleteBind("dev", "pg"));
  EXPECT_FALSE(e2e::exists(path));
  EXPECT_TRUE(deleteBind("dev", "pg")) << "deleting what is not stored is fine";
  EXPECT_TRUE(e2e::exists(clusterDir("dev"))) << "the directory stays";
}

// Both checks fail before any directory is made, which the final exists check on cfg confirms.
TEST_F(BindsTest, SaveChecksBeforeTouchingTheDisk) {
  auto no_cluster = saveBind("", {"pg", "", std::nullopt});
  ASSERT_FALSE(no_cluster);
  EXPECT_EQ(no_cluster.error().message(), "cluster is empty; run `zeq cluster use <name>` first");
  auto no_service = saveBind("dev", {"", "", std::nullopt});
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().message(), "service is required");
  EXPECT_FALSE(e2e::exists(dir_ / "cfg"));
}

// Names become path elements: anything that could reach outside the store is refused.
TEST_F(BindsTest, NamesThatAreNotPlainFileNamesAreRefused) {
  // The last name is built with an explicit length of 3, so the embedded NUL stays in the string
  // instead of cutting it to "a".
  const std::vector<std::string> bad = {"..",      ".",    "a/b",
                                        "../../x", "/abs", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    auto as_cluster = saveBind(name, {"pg", "", std::nullopt});
    ASSERT_FALSE(as_cluster);
    // rfind with position 0 returns 0 only when the message starts with the given prefix. The
    // offending name follows the prefix.
    EXPECT_EQ(as_cluster.error().message().rfind("invalid cluster name ", 0), 0u);
    auto as_service = saveBind("dev", {name, "", std::nullopt});
    ASSERT_FALSE(as_service);
    EXPECT_EQ(as_service.error().message().rfind("invalid service name ", 0), 0u);
    // Delete, load and list must refuse the same names that save refuses, in either position.
    EXPECT_FALSE(deleteBind("dev", name));
    EXPECT_FALSE(deleteBind(name, "pg"));
    EXPECT_FALSE(loadBind("dev", name));
    EXPECT_FALSE(listBinds(name));
  }
  // No refused name may have created the store or a file at the top of the temporary directory.
  EXPECT_FALSE(e2e::exists(dir_ / "cfg"));
  EXPECT_FALSE(e2e::exists(dir_ / "x.json"));
}

// Before the store directory exists, the listing is empty, not an error. After that, only regular
// files ending in .json are read. The directory sub.json, the README and a.json.tmp are all
// skipped. Records come back sorted by their service field, not by file name, so b.json (service
// "a") comes before a.json (service "b"). a.json spells its key SERVICE, carries an unknown field
// and has a null env, and it is still accepted.
TEST_F(BindsTest, ListingReadsOnlyJSONFilesAndSortsByTheRecordsService) {
  auto none = listBinds("dev");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string d = clusterDir("dev");
  // The directories are made by hand with 0700, the same as a save would create them.
  ASSERT_EQ(::mkdir((dir_ / "cfg").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "cfg/services").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d + "/sub.json").c_str(), 0700), 0);
  e2e::writeFile(d + "/README", "not a binding");
  e2e::writeFile(d + "/a.json.tmp", "{broken");
  e2e::writeFile(d + "/b.json", R"({"service":"a","env":{"X":"1"}})");
  e2e::writeFile(d + "/a.json", R"({"SERVICE":"b","extra":1,"env":null})");
  auto list = listBinds("dev");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Service, "a");
  EXPECT_EQ((*list)[1].Service, "b");

  // One unparseable .json file fails the whole listing. The error is prefixed "parse <path>: ".
  e2e::writeFile(d + "/c.json", "{not json");
  auto broken = listBinds("dev");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("parse " + d + "/c.json: ", 0), 0u);
}

// trino is saved first, yet pg is posted first, following the listing's order by service. The
// sandbox id sb/1 is percent-escaped to sb%2F1 in the path. The body keys come in the order
// service, env, version, and version is left out when it is empty.
TEST_F(BindsTest, HookPostsEveryBindingAndLogsTheCount) {
  ASSERT_TRUE(saveBind("dev", {"trino", "", std::map<std::string, std::string>{{"U", "u"}}}));
  ASSERT_TRUE(saveBind("dev", {"pg", "15", std::map<std::string, std::string>{{"P", "p"}}}));
  auto rt = std::make_shared<RecordingTransport>();
  ASSERT_TRUE(runHook("dev", rt, "sb/1"));
  ASSERT_EQ(rt->seen.size(), 2u);
  EXPECT_EQ(rt->seen[0].method, "POST");
  EXPECT_EQ(rt->seen[0].target, "/api/sandboxes/sb%2F1/bindings");
  EXPECT_EQ(rt->seen[0].content_type, "application/json");
  EXPECT_EQ(rt->seen[0].body, R"({"service":"pg","env":{"P":"p"},"version":"15"})");
  EXPECT_EQ(rt->seen[1].body, R"({"service":"trino","env":{"U":"u"}})");
  EXPECT_EQ(messages(),
            std::vector<std::string>{"zeq: applied 2 cluster-default bind(s) to sandbox sb/1\n"});
}

// The first case fails a with 500 and lets b succeed, so a failure line comes before "applied 1".
// The second case fails both, and no "applied" line appears. In both cases the returned error is
// a's, the first failure, and both posts are still made.
TEST_F(BindsTest, HookGoesOnAfterAFailureAndReturnsTheFirst) {
  struct Case {
    std::map<std::string, int> status_for;
    std::vector<std::string> logs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"a", 500}},
       {"zeq: cluster-default bind \"a\" → sandbox sb failed: status=500 body=boom\n",
        "zeq: applied 1 cluster-default bind(s) to sandbox sb\n"},
       "status=500 body=boom"},
      {{{"a", 500}, {"b", 404}},
       {"zeq: cluster-default bind \"a\" → sandbox sb failed: status=500 body=boom\n",
        "zeq: cluster-default bind \"b\" → sandbox sb failed: status=404 body=boom\n"},
       "status=500 body=boom"},
  };
  ASSERT_TRUE(saveBind("dev", {"a", "", std::map<std::string, std::string>{{"K", "v"}}}));
  ASSERT_TRUE(saveBind("dev", {"b", "", std::map<std::string, std::string>{{"K", "v"}}}));
  // Each case gets a fresh transport and empty captured logs, so its counts and lines stand alone.
  for (const auto& c : cases) {
    logged_.clear();
    auto rt = std::make_shared<RecordingTransport>();
    rt->status_for = c.status_for;
    auto r = runHook("dev", rt, "sb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(rt->seen.size(), 2u);
    EXPECT_EQ(messages(), c.logs);
  }
}

// With nothing stored, the hook succeeds without posting or logging, so there is no "applied 0"
// line.
TEST_F(BindsTest, HookWithNothingStoredOrADamagedStore) {
  auto rt = std::make_shared<RecordingTransport>();
  EXPECT_TRUE(runHook("dev", rt, "sb"));
  EXPECT_TRUE(rt->seen.empty());
  EXPECT_TRUE(logged_.empty());

  ASSERT_TRUE(saveBind("dev", {"a", "", std::map<std::string, std::string>{{"K", "v"}}}));
  // "[" cannot be parsed. The store is listed before any post, so the valid record a is not sent
  // either, and the error gains a "list binds: " prefix.
  e2e::writeFile(clusterDir("dev") + "/z.json", "[");
  auto r = runHook("dev", rt, "sb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("list binds: parse " + clusterDir("dev") + "/z.json: ", 0),
            0u);
  EXPECT_TRUE(rt->seen.empty()) << "a damaged store posts nothing";
  EXPECT_TRUE(logged_.empty());
}

}  // namespace
}  // namespace corvane::cli
