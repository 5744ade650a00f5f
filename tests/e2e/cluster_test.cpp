// `corvane cluster` through the real binary against the testbed's broker: the picker's
// listing, default and answers, `ls`, `use`, `current`, and the request it sends.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;

// Every test starts with clusters a, b and c listed at the broker. config() writes a file with
// fresh credentials for device "laptop" and the given cluster.
class ClusterTest : public testbed::Fixture {
 protected:
  ClusterTest() : Fixture(std::nullopt) {}
  void SetUp() override {
    Fixture::SetUp();
    // b is reported as not connected: that changes nothing for the picker.
    setClusters({{{"id", "a"}, {"connected", true}, {"connected_ago", "5m"}},
                 {{"id", "b"}, {"connected", false}},
                 {{"id", "c"}, {"connected", true}, {"connected_ago", "2h"}}});
  }
  // Replaces the broker's whole cluster list. An empty array means no cluster is online.
  void setClusters(json::array clusters) {
    tb().adminJson("PUT", "/admin/clusters", {{"clusters", std::move(clusters)}});
  }
  // A configuration with fresh credentials and the given cluster.
  std::string config(const std::string& cluster) {
    return tb().writeConfig(dir_.path(), {.device = "laptop", .cluster = cluster});
  }
  // Returns an empty string when the file has no cluster key.
  std::string clusterOf(const std::string& cfg) {
    auto o = json::parse(readFile(cfg)).as_object();
    return o.contains("cluster") ? std::string(o.at("cluster").as_string()) : "";
  }
};

// Clusters are numbered from 1. "(current)" marks the configured b, and a blank line ends the
// list.
const std::string kListing =
    "Available clusters:\n"
    "  1) a\n"
    "  2) b (current)\n"
    "  3) c\n"
    "\n";

// The prompt on stderr shows the current cluster's number as the default. An empty answer or end
// of input keeps it. An answer must be a number from 1 to 3, optionally with a sign and trailing
// blanks. Leading blanks, 0, 4, text and a number too large to hold fail with exit code 1 and
// leave the file unchanged.
TEST_F(ClusterTest, PickerAnswers) {
  struct Case {
    std::string input;
    int code;
    std::string chosen;  // the cluster afterwards
    std::string err_tail;
  };
  const std::vector<Case> cases = {
      {"\n", 0, "b", ""},      // empty answer: the current one
      {"", 0, "b", ""},        // end of input counts as empty
      {"3\n", 0, "c", ""},     //
      {"2   \n", 0, "b", ""},  // trailing blanks are dropped
      {"+1\n", 0, "a", ""},    // a sign is accepted
      {"0\n", 1, "b", "zeq: invalid selection \"0\"\n"},
      {"4\n", 1, "b", "zeq: invalid selection \"4\"\n"},
      {"x\n", 1, "b", "zeq: invalid selection \"x\"\n"},
      {" 2\n", 1, "b", "zeq: invalid selection \" 2\"\n"},
      {"99999999999999999999\n", 1, "b", "zeq: invalid selection \"99999999999999999999\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input " + c.input);
    // A fresh file for each case, so every case starts on b.
    auto cfg = config("b");
    auto r = run({"cluster"}, {{"CORVANE_CONFIG", cfg}}, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, kListing + (c.code == 0 ? "zeq: cluster set to \"" + c.chosen + "\"\n" : ""));
    EXPECT_EQ(r.err, "Select cluster [2]: " + c.err_tail);
    EXPECT_EQ(clusterOf(cfg), c.chosen);
  }
}

// When the configured cluster is not listed, nothing is marked and the default number is 1.
TEST_F(ClusterTest, AnUnlistedClusterMarksNothingAndDefaultsToTheFirst) {
  auto cfg = config("gone");
  auto r = run({"cluster"}, {{"CORVANE_CONFIG", cfg}}, "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Available clusters:\n  1) a\n  2) b\n  3) c\n\nzeq: cluster set to \"a\"\n");
  EXPECT_EQ(r.err, "Select cluster [1]: ");
}

TEST_F(ClusterTest, ListMarksTheCurrentCluster) {
  auto cfg = config("c");
  auto r = run({"cluster", "ls", "extra"}, {{"CORVANE_CONFIG", cfg}});
  EXPECT_EQ(r.code, 0);
  // Each id is padded to 30 columns and followed by its connected_ago, which is empty for b. " *"
  // marks the current cluster.
  EXPECT_EQ(r.out, fmt::format("{:<30} 5m\n{:<30} \n{:<30} 2h *\n", "a", "b", "c"));
  EXPECT_EQ(r.err, "");
}

TEST_F(ClusterTest, NoClustersOnline) {
  setClusters({});
  auto cfg = config("b");
  auto pick = run({"cluster"}, {{"CORVANE_CONFIG", cfg}}, "\n");
  EXPECT_EQ(pick.code, 1);
  // The picker fails with exit code 1 when nothing is online, while ls still succeeds with a note.
  EXPECT_EQ(pick.out, "No clusters online. Ask your operator to start one and try again.\n");
  auto ls = run({"cluster", "ls"}, {{"CORVANE_CONFIG", cfg}});
  EXPECT_EQ(ls.code, 0);
  EXPECT_EQ(ls.out, "(no clusters online)\n");
}

TEST_F(ClusterTest, TheRequestIsAPlainGetWithTheDeviceCertificate) {
  auto cfg = config("b");
  // A trailing "/" on the broker URL does not double the path's slash.
  auto o = json::parse(readFile(cfg)).as_object();
  o["broker_url"] = tb().brokerUrl() + "/";
  writeFile(cfg, json::serialize(o));
  ASSERT_EQ(run({"cluster", "ls"}, {{"CORVANE_CONFIG", cfg}}).code, 0);
  auto reqs = tb().requests("broker", "GET");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("target").as_string(), "/api/clusters");
  // The client certificate's CN is "device-" followed by the device name given to config().
  EXPECT_EQ(reqs[0].at("client_cn").as_string(), "device-laptop");
  // The configured cluster b is not sent with this request, and neither is a device ID header.
  EXPECT_TRUE(testbed::headerValues(reqs[0], "X-Cluster").empty());
  EXPECT_TRUE(testbed::headerValues(reqs[0], "X-Device-ID").empty());
  EXPECT_EQ(reqs[0].at("body").as_string(), "");
}

TEST_F(ClusterTest, FetchFailures) {
  auto cfg = config("b");
  tb().script({{"component", "broker"},
               {"method", "GET"},
               {"path", "/api/clusters"},
               {"status", 403},
               {"body", "not yours\n"}});
  auto r = run({"cluster"}, {{"CORVANE_CONFIG", cfg}}, "1\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Status code, reason phrase and body are printed, with the body's trailing newline removed.
  EXPECT_EQ(r.err, "zeq: fetch cluster list: 403 Forbidden: not yours\n");
  EXPECT_EQ(clusterOf(cfg), "b");

  // Without credentials nothing is sent.
  TempDir bare;
  auto no_cert =
      tb().writeConfig(bare.path(), {.device = "d", .cluster = "", .credentials = false});
  auto r2 = run({"cluster", "ls"}, {{"CORVANE_CONFIG", no_cert}});
  EXPECT_EQ(r2.code, 1);
  EXPECT_EQ(r2.err, "zeq: fetch cluster list: config has no device cert — run `corvane init`\n");
  writeFile(no_cert, R"({"device_id":"d"})");
  auto r3 = run({"cluster", "ls"}, {{"CORVANE_CONFIG", no_cert}});
  // With both missing, broker_url is the one reported, so it is checked before the device
  // certificate.
  EXPECT_EQ(r3.err, "zeq: fetch cluster list: config has no broker_url — run `zeq init`\n");
  // One request: only the scripted 403 reached the broker, and neither credential failure sent
  // anything.
  EXPECT_EQ(tb().requests("broker", "GET").size(), 1u);
}

TEST_F(ClusterTest, UseCurrentAndWords) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  // `use` never asks the broker: an unreachable one is fine.
  writeFile(cfg, R"({"app_url":"a","broker_url":"https://127.0.0.1:1","device_id":"d"})");
  Env env{{"CORVANE_CONFIG", cfg}};
  auto cur = run({"cluster", "current"}, env);
  EXPECT_EQ(cur.code, 0);
  EXPECT_EQ(cur.out, "(no cluster set — run `zeq cluster` to pick one)\n");
  auto use = run({"cluster", "use", "nowhere", "ignored"}, env);
  EXPECT_EQ(use.code, 0);
  EXPECT_EQ(use.out, "zeq: cluster set to \"nowhere\"\n");
  // The cluster key is appended after the existing keys, with two-space indents and a final
  // newline.
  EXPECT_EQ(readFile(cfg),
            "{\n  \"app_url\": \"a\",\n  \"broker_url\": \"https://127.0.0.1:1\",\n"
            "  \"device_id\": \"d\",\n  \"cluster\": \"nowhere\"\n}\n");
  EXPECT_EQ(run({"cluster", "current"}, env).out, "nowhere\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"cluster", "use"}, "zeq: zeq cluster use <name>\n"},
      {{"cluster", "frob"}, "zeq: zeq cluster: unknown subcommand \"frob\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }

  Env missing{{"CORVANE_CONFIG", d / "none.json"}};
  const std::string open_err = "open " + d / "none.json" + ": no such file or directory";
  // use and the picker add "(run `zeq init` first)" to the load error, while current and ls print
  // it bare.
  EXPECT_EQ(run({"cluster", "use", "x"}, missing).err,
            "zeq: load config: " + open_err + " (run `zeq init` first)\n");
  EXPECT_EQ(run({"cluster"}, missing).err,
            "zeq: load config: " + open_err + " (run `zeq init` first)\n");
  EXPECT_EQ(run({"cluster", "current"}, missing).err, "zeq: load config: " + open_err + "\n");
  EXPECT_EQ(run({"cluster", "ls"}, missing).err, "zeq: load config: " + open_err + "\n");
}

}  // namespace
}  // namespace corvane::e2e
