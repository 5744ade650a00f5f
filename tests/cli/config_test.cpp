/*
 * Tests of the device configuration file. Save writes JSON into a fresh temporary file and renames
 * it into place, creating private directories and a 0600 file with a fixed key order. A failed
 * save leaves the old file as it was, and leftovers at the old temporary name neither block the
 * write nor receive it. Path resolution from CORVANE_CONFIG and HOME is checked case by case. Each
 * test sets the path through ConfigAt, which unsets it again when the test leaves scope.
 */
#include "cli/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e/run.hpp"

namespace corvane::cli {
namespace {

using e2e::fileMode;
using e2e::readFile;
using e2e::TempDir;

// Points the configuration path at `path` for one test.
class ConfigAt {
 public:
  // Sets the variable for the object's lifetime and unsets it on destruction, so no test inherits
  // another's path.
  explicit ConfigAt(const std::string& path) { setenv("CORVANE_CONFIG", path.c_str(), 1); }
  ~ConfigAt() { unsetenv("CORVANE_CONFIG"); }
};

TEST(Config, SaveCreatesPrivateDirectoriesAndFile) {
  TempDir tmp;
  const std::string path = tmp / "a/b/corvane.json";
  ConfigAt at(path);
  ::umask(022);
  Config cfg;
  cfg.AppURL = "https://app.example";
  cfg.BrokerURL = "https://broker.example";
  cfg.DeviceID = "d1";
  ASSERT_TRUE(cfg.Save());

  EXPECT_EQ(fileMode(tmp / "a"), 0700);
  EXPECT_EQ(fileMode(tmp / "a/b"), 0700);
  EXPECT_EQ(fileMode(path), 0600);
  // A successful save leaves nothing at the old temporary name.
  EXPECT_FALSE(e2e::exists(path + ".tmp"));
  // Empty cluster and credential paths are left out; two-blank indent; one final line feed.
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"app_url\": \"https://app.example\",\n"
            "  \"broker_url\": \"https://broker.example\",\n"
            "  \"device_id\": \"d1\"\n"
            "}\n");
}

TEST(Config, SaveWritesEveryFieldInOrderAndLoadsItBack) {
  TempDir tmp;
  const std::string path = tmp / "x.json";
  ConfigAt at(path);
  // An older file with looser permissions is replaced by a private one.
  e2e::writeFile(path, "{}", 0644);
  Config cfg{"https://a/?x=1&y=<2>", "",          "d",         "eu-1", "/c/device.crt",
             "/c/device.key",        "/c/ca.crt", std::nullopt};
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"app_url\": \"https://a/?x=1\\u0026y=\\u003c2\\u003e\",\n"
            "  \"broker_url\": \"\",\n"
            "  \"device_id\": \"d\",\n"
            "  \"cluster\": \"eu-1\",\n"
            "  \"device_cert_path\": \"/c/device.crt\",\n"
            "  \"device_key_path\": \"/c/device.key\",\n"
            "  \"ca_cert_path\": \"/c/ca.crt\"\n"
            "}\n");

  // LoadConfig returns the result together with the path it read, which comes from CORVANE_CONFIG.
  auto [loaded, loaded_path] = LoadConfig();
  EXPECT_EQ(loaded_path, path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->AppURL, cfg.AppURL);
  EXPECT_EQ(loaded->Cluster, "eu-1");
  EXPECT_EQ(loaded->CACertPath, "/c/ca.crt");
}

TEST(Config, SaveFailuresLeaveTheOldFile) {
  struct Case {
    std::string name;
    // Sets up the trap under `dir` and returns the configuration path.
    std::string (*setup)(const std::string& dir);
    std::string (*want)(const std::string& path);
    bool tmp_left;
  };
  const Case cases[] = {
      {"parent is a file",
       [](const std::string& dir) {
         e2e::writeFile(dir + "/file", "");
         return dir + "/file/sub/x.json";
       },
       [](const std::string& path) {
         // For dir/file/sub/x.json, d is dir/file/sub and f is dir/file. The message nests the
         // failing inner mkdir inside the outer one.
         std::string d = path.substr(0, path.rfind('/'));
         std::string f = d.substr(0, d.rfind('/'));
         return "mkdir " + d + ": mkdir " + f + ": not a directory";
       },
       false},
      {"target is a directory",
       [](const std::string& dir) {
         e2e::writeFile(dir + "/x.json/inner", "");
         return dir + "/x.json";
       },
       [](const std::string& path) {
         // The rename error names the random temporary file, whose suffix is replaced by XXXXXX
         // before comparison.
         return "rename: rename " + path + ".tmp.XXXXXX " + path + ": is a directory";
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = c.setup(tmp.path());
    const std::string before = e2e::exists(path) ? readFile(path) : "";
    ConfigAt at(path);
    auto r = Config{}.Save();
    ASSERT_FALSE(r) << c.name;
    // The temporary file's name ends in six random characters.
    std::string message = r.error().message();
    // at + path.size() + 5 skips the path and ".tmp." (5 characters) to reach the six random
    // characters.
    if (auto at = message.find(path + ".tmp."); at != std::string::npos) {
      message.replace(at + path.size() + 5, 6, "XXXXXX");
    }
    EXPECT_EQ(message, c.want(path)) << c.name;
    // Besides its message, the error must carry the underlying cause.
    EXPECT_TRUE(r.error().cause()) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(readFile(path), before) << c.name;
    }
    // A failed rename takes its temporary file with it.
    // Nothing is written through a link planted in the directory.
    if (e2e::exists(tmp / "victim")) {
      EXPECT_EQ(readFile(tmp / "victim"), "precious") << c.name;
    }
    if (!c.tmp_left) {
      EXPECT_FALSE(e2e::exists(path + ".tmp")) << c.name;
    }
  }
}

// What sits at the temporary name earlier releases used (a directory, a link planted by
// someone who can write to the directory) is not in the way: the write goes through a fresh
// file of its own, and nothing is written through the link.
TEST(Config, ThingsAtTheOldTemporaryNameAreNotInTheWay) {
  struct Case {
    std::string name;
    void (*setup)(const std::string& dir);
  };
  const Case cases[] = {
      {"a directory",
       [](const std::string& dir) { e2e::writeFile(dir + "/x.json.tmp/inner", ""); }},
      {"a planted symbolic link",
       [](const std::string& dir) {
         // The link at the old temporary name points at a file the save must not write through.
         e2e::writeFile(dir + "/victim", "precious");
         ::symlink((dir + "/victim").c_str(), (dir + "/x.json.tmp").c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "x.json";
    e2e::writeFile(path, "old");
    c.setup(tmp.path());
    ConfigAt at(path);
    Config cfg;
    cfg.DeviceID = "d";
    // Save must succeed whatever sits at x.json.tmp; the checks then confirm the new content and
    // that the victim is untouched.
    ASSERT_TRUE(cfg.Save());
    EXPECT_EQ(readFile(path),
              "{\n  \"app_url\": \"\",\n  \"broker_url\": \"\",\n  \"device_id\": \"d\"\n}\n");
    EXPECT_EQ(fileMode(path), 0600);
    if (e2e::exists(tmp / "victim")) {
      EXPECT_EQ(readFile(tmp / "victim"), "precious");
    }
  }
}

// A 4096-byte file left at the old temporary name must not leak into the result, which holds only
// the new JSON.
TEST(Config, LeftoverTemporaryFileIsTruncated) {
  TempDir tmp;
  const std::string path = tmp / "x.json";
  ConfigAt at(path);
  e2e::writeFile(path + ".tmp", std::string(4096, 'x'), 0600);
  Config cfg;
  cfg.DeviceID = "d";
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(readFile(path),
            "{\n  \"app_url\": \"\",\n  \"broker_url\": \"\",\n  \"device_id\": \"d\"\n}\n");
}

// A non-empty CORVANE_CONFIG is used exactly as given, and an empty one counts as unset. HOME is
// joined with .corvane/corvane.json and cleaned, so "/home/u/../v" becomes "/home/v". With HOME
// unset or empty, the result is the relative ".corvane.json".
TEST(Config, PathRules) {
  struct Case {
    const char* config;  // nullptr: unset
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/x.json", "/home/u", "/tmp/x.json"},
      {"rel//x.json", nullptr, "rel//x.json"},  // used as given
      {"", "/home/u/", "/home/u/.corvane/corvane.json"},
      {nullptr, "/home/u/../v", "/home/v/.corvane/corvane.json"},
      {nullptr, "", ".corvane.json"},
      {nullptr, nullptr, ".corvane.json"},
  };
  // The value is copied, because later setenv calls may invalidate the pointer getenv returned.
  const char* saved_home = std::getenv("HOME");
  std::string home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    c.config ? setenv("CORVANE_CONFIG", c.config, 1) : unsetenv("CORVANE_CONFIG");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(ConfigPath(), c.want);
  }
  setenv("CORVANE_CONFIG", "/tmp/x.json", 1);
  // configDir is the path's parent directory, or "." when the path has no slash.
  EXPECT_EQ(configDir(), "/tmp");
  setenv("CORVANE_CONFIG", "x.json", 1);
  EXPECT_EQ(configDir(), ".");
  unsetenv("CORVANE_CONFIG");
  saved_home ? setenv("HOME", home_copy.c_str(), 1) : unsetenv("HOME");
}

TEST(Config, EmptyAs) {
  EXPECT_EQ(emptyAs("", "(none)"), "(none)");
  EXPECT_EQ(emptyAs("x", "(none)"), "x");
}

}  // namespace
}  // namespace corvane::cli
