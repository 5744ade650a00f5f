// The enrollment pieces that the end-to-end tests cannot steer: the device name taken from a
// host name, and which variable names count as secret.

#include <gtest/gtest.h>

#include "cli/device_name.hpp"
#include "cli/prompt.hpp"

namespace corvane::cli {
namespace {

TEST(DeviceName, FromHostName) {
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"MacBook-Pro.local", "macbook-pro"}, {"box", "box"}, {"", "laptop"}, {".hidden", "laptop"},
      {"UPPER.example.com", "upper"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceNameFromHost(c.host), c.want) << c.host;
}

TEST(HiddenNames, ContainsAnySecretWord) {
  for (const char* name : {"api_key", "MONKEY", "db_password", "GH_TOKEN", "client_secret"}) {
    EXPECT_TRUE(containsAny(name, kHiddenValueWords)) << name;
  }
  for (const char* name : {"TRINO_USER", "HOST", "pass"}) {
    EXPECT_FALSE(containsAny(name, kHiddenValueWords)) << name;
  }
}

}  // namespace
}  // namespace corvane::cli
