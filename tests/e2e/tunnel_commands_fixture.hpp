#pragma once
// One testbed for a suite of the one-shot tunnel commands (`service`, `env`, `deploy`), with
// a configuration for cluster "dev" and fresh device credentials per test.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "e2e/run.hpp"
#include "testbed/testbed.hpp"

namespace corvane::e2e {

class TunnelCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tb_ = new testbed::Testbed(); }
  static void TearDownTestSuite() {
    delete tb_;
    tb_ = nullptr;
  }
  void SetUp() override {
    tb_->reset();
    tb_->admin("DELETE", "/admin/scripts");
    cfg_ = tb_->writeConfig(dir_.path(), {.device = "laptop", .cluster = "dev"});
    env_ = {{"CORVANE_CONFIG", cfg_}};
  }
  testbed::Testbed& tb() { return *tb_; }

  // A configuration like the test's own but without a cluster.
  Env noClusterEnv() {
    auto o = boost::json::parse(readFile(cfg_)).as_object();
    o.erase("cluster");
    const std::string path = dir_ / "nocluster.json";
    writeFile(path, boost::json::serialize(o));
    return {{"CORVANE_CONFIG", path}};
  }

  // Scripts the provisioner's next answer to `method path`.
  void scriptProvisioner(std::string method, std::string path, boost::json::object answer) {
    answer["component"] = "provisioner";
    answer["method"] = std::move(method);
    answer["path"] = std::move(path);
    tb().script(answer);
  }

  static inline testbed::Testbed* tb_ = nullptr;
  TempDir dir_;
  std::string cfg_;
  Env env_;
};

}  // namespace corvane::e2e
