#pragma once
// The GoogleTest fixture of every suite that drives the real binary against the testbed: one
// testbed per suite (starting it costs far more than a test), returned to its starting state
// before each test so no test sees another's scripts, faults, sandboxes or request log; a scratch
// directory per test; and, unless the suite writes its own, a configuration with fresh device
// credentials and the environment that points the binary at it.
//
//   class EnvTest : public testbed::Fixture {};                  // cluster "dev", device "laptop"
//   class InitTest : public testbed::Fixture {
//    protected:
//     InitTest() : Fixture(std::nullopt) {}                       // no configuration written
//   };

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run.hpp"
#include "testbed/testbed.hpp"

namespace corvane::testbed {

class Fixture : public ::testing::Test {
 protected:
  // The configuration each test starts with; nullopt: the suite writes its own.
  explicit Fixture(std::optional<ConfigOptions> config = ConfigOptions{.device = "laptop",
                                                                       .cluster = "dev"})
      : config_(std::move(config)) {}

  static void SetUpTestSuite() { tb_ = new Testbed(); }
  static void TearDownTestSuite() {
    delete tb_;
    tb_ = nullptr;
  }
  void SetUp() override {
    // Clears the request log, scripts, faults, sandboxes, clusters and port map; device
    // credentials minted by earlier tests stay valid.
    tb_->reset();
    if (config_) {
      cfg_ = tb_->writeConfig(dir_.path(), *config_);
      env_ = {{"CORVANE_CONFIG", cfg_}};
    }
  }

  Testbed& tb() { return *tb_; }

  // A configuration file `name` beside the test's own, with its keys, some replaced or removed.
  std::string configWith(const std::string& name, const boost::json::object& changes,
                         const std::vector<std::string>& removed = {}) {
    auto o = boost::json::parse(e2e::readFile(cfg_)).as_object();
    for (const auto& kv : changes) o[kv.key()] = kv.value();
    for (const auto& k : removed) o.erase(k);
    const std::string path = dir_ / name;
    e2e::writeFile(path, boost::json::serialize(o));
    return path;
  }

  // One per suite: every suite of a binary starts its own in turn.
  static inline Testbed* tb_ = nullptr;
  e2e::TempDir dir_;
  std::string cfg_;  // empty when the suite writes its own configurations
  e2e::Env env_;     // CORVANE_CONFIG=cfg_

 private:
  std::optional<ConfigOptions> config_;
};

}  // namespace corvane::testbed
