// What the program leaves on disk and where: every file it writes ends up 0600 whatever sat at
// its name before, nothing is written through a file that is not its own, directories that let
// other users in are reported (and left as the user set them), and names that come from outside
// never take a path out of the configuration directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run.hpp"
#include "fs/fs.hpp"
#include "testbed/fixture.hpp"

namespace corvane::security {
namespace {

using e2e::exists;
using e2e::fileMode;
using e2e::readFile;
using e2e::run;
using e2e::TempDir;
using e2e::writeFile;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "s3cr3t-binding-value";

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---- The atomic write itself ----

TEST(AtomicWrite, TheFileIsPrivateWhateverSatAtItsNames) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> setup;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&) {}},
      {"an old file readable by all", [](const std::string& p) { writeFile(p, "old", 0644); }},
      // A failed write left its temporary file, and something (a umask, a copy) loosened it.
      {"a leftover temporary file readable by all",
       [](const std::string& p) { writeFile(p + ".tmp", std::string(100, 'x'), 0666); }},
      {"a leftover temporary file with odd bits",
       [](const std::string& p) { writeFile(p + ".tmp", "x", 04755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d / "binding.json";
    c.setup(path);
    ASSERT_TRUE(fs::writeFileAtomic(path, kSecret));
    EXPECT_EQ(readFile(path), kSecret);
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

// ---- Through the binary ----

// Each case writes its own configuration.
class FilesTest : public testbed::Fixture {
 protected:
  FilesTest() : Fixture(std::nullopt) {}
};

std::string warning(std::string_view what, const std::string& path, int mode, int wanted) {
  char modes[32];
  std::snprintf(modes, sizeof modes, "(mode %04o); it should be %04o", mode, wanted);
  return "zeq: warning: " + std::string(what) + " " + path + " is accessible to other users " +
         modes + "\n";
}

// `cluster use` rewrites the configuration; whatever modes the old file and a leftover
// temporary file had, the result is 0600, and a pipe planted at the old temporary name
// neither hangs nor fails the command.
TEST_F(FilesTest, ConfigurationRewritesArePrivateAndNeverBlock) {
  struct Case {
    std::string name;
    std::function<void(const std::string& cfg)> setup;
    int want_code;
    std::string want_err;  // with {cfg} standing for the configuration path
  };
  const std::vector<Case> cases = {
      {"loose file and leftover",
       [](const std::string& cfg) {
         ::chmod(cfg.c_str(), 0644);
         writeFile(cfg + ".tmp", "{}", 0666);
       },
       0, ""},
      // The temporary file is a fresh one of its own: a pipe at the name earlier releases
      // used is never opened.
      {"pipe at the old temporary name",
       [](const std::string& cfg) { ASSERT_EQ(::mkfifo((cfg + ".tmp").c_str(), 0600), 0); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string cfg = tb().writeConfig(d.path(), {.cluster = "dev"});
    c.setup(cfg);
    auto r = run({"cluster", "use", "prod"}, {{"CORVANE_CONFIG", cfg}}, {}, {.timeout = 10s});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, c.want_code) << r.err;
    std::string want_err = c.want_err;
    for (auto at = want_err.find("{cfg}"); at != std::string::npos; at = want_err.find("{cfg}"))
      want_err.replace(at, 5, cfg);
    EXPECT_EQ(r.err, want_err);
    if (c.want_code == 0) {
      EXPECT_EQ(fileMode(cfg), 0600);
      EXPECT_TRUE(contains(readFile(cfg), "\"cluster\": \"prod\""));
    }
  }
}

// The configuration names the broker every command dials with the device key, and bindings
// are posted to every new sandbox: each is read only when it is the user's own regular file of
// at most 1 MiB. Whatever sits at the path instead (an endless device, a pipe, a huge file, a
// file or link another user planted in a shared directory) ends the command at once with the
// path named, before anything is dialled; the user's own link to their own file still works.
TEST_F(FilesTest, OnlyTheUsersOwnSmallFilesAreTrusted) {
  struct Case {
    std::string name;
    // Makes what sits at the configuration path `cfg` from the good file at `good`.
    std::function<void(const std::string& cfg, const std::string& good)> setup;
    std::string want_err;  // with {cfg} standing for the path; empty: the command succeeds
    bool needs_root = false;
  };
  const auto give_away = [](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  };
  const std::vector<Case> cases = {
      {"an endless device (through the user's own link: CORVANE_CONFIG=/dev/zero reads the same)",
       [](const std::string& cfg, const std::string&) {
         ASSERT_EQ(::symlink("/dev/zero", cfg.c_str()), 0);
       },
       "zeq: load config: open {cfg}: not a regular file (a character device)\n"},
      {"a pipe nobody writes to",
       [](const std::string& cfg, const std::string&) {
         ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
       },
       "zeq: load config: open {cfg}: not a regular file (a named pipe)\n"},
      {"a file of 2 MiB",
       [](const std::string& cfg, const std::string& good) {
         writeFile(cfg, readFile(good) + std::string(2 << 20, ' '), 0600);
       },
       "zeq: load config: read {cfg}: larger than 1048576 bytes\n"},
      {"the user's own link to their own file",
       [](const std::string& cfg, const std::string& good) {
         ASSERT_EQ(::symlink(good.c_str(), cfg.c_str()), 0);
       },
       ""},
      {"another user's file in a shared directory",
       [&](const std::string& cfg, const std::string& good) {
         writeFile(cfg, readFile(good), 0644);
         give_away(cfg);
       },
       "zeq: load config: open {cfg}: owned by uid 65534, not by the current user (uid 0)\n", true},
      {"another user's link to the user's own file",
       [&](const std::string& cfg, const std::string& good) {
         ASSERT_EQ(::symlink(good.c_str(), cfg.c_str()), 0);
         give_away(cfg);
       },
       "zeq: load config: open {cfg}: symbolic link owned by uid 65534, not by the current user "
       "(uid 0)\n",
       true},
  };
  tb().createSandbox("sb1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // needs root to give a file away
    TempDir d;
    const std::string good = tb().writeConfig(d / "own", {.cluster = "dev"});
    const std::string cfg = d / "shared.json";
    c.setup(cfg, good);
    tb().clearRequests();
    auto r = run({"env", "set", "--sandbox", "sb1", "APP_ENV", "v"}, {{"CORVANE_CONFIG", cfg}}, {},
                 {.timeout = 10s});
    EXPECT_FALSE(r.timed_out);
    std::string want_err = c.want_err;
    if (auto at = want_err.find("{cfg}"); at != std::string::npos) want_err.replace(at, 5, cfg);
    EXPECT_EQ(r.err, want_err);
    EXPECT_EQ(r.code, want_err.empty() ? 0 : 1);
    EXPECT_EQ(tb().requests("provisioner").size(), want_err.empty() ? 1u : 0u)
        << "nothing is dialled on the word of a file that is not the user's own";
  }
}

TEST_F(FilesTest, OnlyTheStoresOwnBindingFilesArePosted) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> setup;
    std::string want_err;  // with {f} standing for the binding file
    bool needs_root = false;
  };
  const std::string stored = "{\"service\":\"trino\",\"env\":{\"TRINO_USER\":\"u\"}}";
  const std::vector<Case> cases = {
      {"a pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "zeq: list binds: open {f}: not a regular file (a named pipe)\n"},
      {"a link to a file elsewhere",
       [&](const std::string& f) {
         writeFile(f + ".elsewhere", stored, 0600);
         ASSERT_EQ(::symlink((f + ".elsewhere").c_str(), f.c_str()), 0);
       },
       "zeq: list binds: open {f}: is a symbolic link\n"},
      {"another user's file",
       [&](const std::string& f) {
         writeFile(f, stored, 0644);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "zeq: list binds: open {f}: owned by uid 65534, not by the current user (uid 0)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // needs root to give a file away
    TempDir d;
    const std::string cfg = tb().writeConfig(d.path(), {.cluster = "dev"});
    const std::string file = d / "services/dev/trino.json";
    ASSERT_EQ(::mkdir((d / "services").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((d / "services/dev").c_str(), 0700), 0);
    c.setup(file);
    auto r = run({"service", "binds"}, {{"CORVANE_CONFIG", cfg}}, {}, {.timeout = 10s});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1);
    std::string want_err = c.want_err;
    want_err.replace(want_err.find("{f}"), 3, file);
    EXPECT_EQ(r.err, want_err);
  }
}

// Enrollment replaces all three credential files; old copies readable by everyone, and
// leftovers at their temporary names, leave no trace in the new files' modes.
TEST_F(FilesTest, EnrollmentLeavesPrivateCredentialsOverLooseOldOnes) {
  TempDir d;
  const std::string cfg = d / "corvane.json";
  for (const char* name : {"device.crt", "device.key", "ca.crt"}) {
    writeFile(d / name, "old\n", 0644);
    writeFile(d / (std::string(name) + ".tmp"), "leftover\n", 0666);
  }
  auto r =
      run({"init", "--app-url", tb().controlUrl(), "--token", tb().enrollToken(), "--name", "n"},
          {{"CORVANE_CONFIG", cfg}});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"device.crt", "device.key", "ca.crt", "corvane.json"}) {
    EXPECT_EQ(fileMode(d / name), 0600) << name;
    EXPECT_FALSE(exists(d / (std::string(name) + ".tmp"))) << name;
  }
  // The key reached the disk and nowhere else.
  const std::string key = readFile(d / "device.key");
  ASSERT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  const std::string key_line = key.substr(28, 40);
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_FALSE(contains(*stream, "PRIVATE KEY"));
    EXPECT_FALSE(contains(*stream, key_line));
  }
}

// Directories and the device key that let other users in are reported on standard error and
// left as they are: the directory may be the user's own choice (a home directory, /tmp), and
// the files the program writes into it are private anyway.
TEST_F(FilesTest, LooseDirectoriesAndKeysAreReportedNotChanged) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string& dir, const std::string& cfg)>
        setup;                                                        // returns the command
    std::function<std::string(const std::string& dir)> want_warning;  // empty: none
    std::string loose;                                                // left with its mode
    int loose_mode;
  };
  const std::vector<Case> cases = {
      {"configuration directory 0755",
       [](const std::string& dir, const std::string&) {
         ::chmod(dir.c_str(), 0755);
         return std::vector<std::string>{"cluster", "use", "prod"};
       },
       [](const std::string& dir) { return warning("configuration directory", dir, 0755, 0700); },
       "", 0755},
      {"configuration directory 0700",
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"cluster", "use", "prod"};
       },
       nullptr, "", 0},
      {"device key 0644",
       [](const std::string& dir, const std::string&) {
         ::chmod((dir + "/device.key").c_str(), 0644);
         return std::vector<std::string>{"cluster", "ls"};
       },
       [](const std::string& dir) {
         return warning("device key", dir + "/device.key", 0644, 0600);
       },
       "/device.key", 0644},
      {"bindings directory 0750",
       [](const std::string& dir, const std::string&) {
         ::mkdir((dir + "/services").c_str(), 0700);
         ::mkdir((dir + "/services/dev").c_str(), 0750);
         ::chmod((dir + "/services/dev").c_str(), 0750);
         return std::vector<std::string>{"service", "bind", "trino", "--from-env"};
       },
       [](const std::string& dir) {
         return warning("bindings directory", dir + "/services/dev", 0750, 0700);
       },
       "/services/dev", 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string cfg = tb().writeConfig(d.path(), {.cluster = "dev"});
    auto args = c.setup(d.path(), cfg);
    auto r = run(args, {{"CORVANE_CONFIG", cfg},
                        {"TRINO_URL", "http://trino"},
                        {"TRINO_USER", "u"},
                        {"TRINO_PASSWORD", std::string(kSecret)}});
    EXPECT_EQ(r.code, 0) << r.err;
    if (c.want_warning) {
      EXPECT_TRUE(contains(r.err, c.want_warning(d.path()))) << r.err;
    } else {
      EXPECT_FALSE(contains(r.err, "warning")) << r.err;
    }
    if (!c.loose.empty()) {
      EXPECT_EQ(fileMode(d.path() + c.loose), c.loose_mode);
    }
    EXPECT_FALSE(contains(r.out + r.err, kSecret));
  }
}

// The device's key and certificate and the platform's CA decide whom the program trusts and as
// whom it speaks: each is read like the configuration (regular, small, never blocking), and
// refused when a user other than root and the current one could write it. Nothing is dialled.
TEST_F(FilesTest, CredentialFilesAreReadLikeTheConfiguration) {
  struct Case {
    std::string name;
    std::string file;  // in the configuration directory
    std::function<void(const std::string& path)> setup;
    std::string want;  // with {p} standing for the path
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"CA file a pipe nobody writes to", "ca.crt",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "read CA cert: open {p}: not a regular file (a named pipe)"},
      {"device key a link to an endless device", "device.key",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0);
       },
       "load device cert/key: open {p}: not a regular file (a character device)"},
      {"device certificate of 2 MiB", "device.crt",
       [](const std::string& p) { writeFile(p, std::string(2 << 20, 'A'), 0600); },
       "load device cert/key: read {p}: larger than 1048576 bytes"},
      {"CA file writable by everyone", "ca.crt",
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); },
       "read CA cert: open {p}: writable by other users (mode 0666)"},
      {"CA file of another user", "ca.crt",
       [](const std::string& p) {
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
       },
       "read CA cert: open {p}: owned by uid 65534, not by the current user (uid 0)", true},
      {"device key writable by another group", "device.key",
       [](const std::string& p) {
         ASSERT_EQ(::chown(p.c_str(), 0, 65534), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0620), 0);
       },
       "load device cert/key: open {p}: writable by other users (mode 0620)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // needs root to give a file away
    TempDir d;
    const std::string cfg = tb().writeConfig(d.path(), {.cluster = "dev"});
    const std::string path = d / c.file;
    c.setup(path);
    tb().clearRequests();
    auto r =
        run({"env", "list", "--sandbox", "sb1"}, {{"CORVANE_CONFIG", cfg}}, {}, {.timeout = 10s});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1);
    std::string want = c.want;
    want.replace(want.find("{p}"), 3, path);
    EXPECT_TRUE(contains(r.err, want + "\n")) << r.err;
    EXPECT_EQ(tb().requests("broker").size(), 0u) << "nothing is dialled";
  }
  // Root's own CA file, readable by all, as a system-wide install leaves it, is trusted.
  TempDir d;
  const std::string cfg = tb().writeConfig(d.path(), {.cluster = "dev"});
  ASSERT_EQ(::chmod((d / "ca.crt").c_str(), 0644), 0);
  auto r =
      run({"env", "list", "--sandbox", "sb1"}, {{"CORVANE_CONFIG", cfg}}, {}, {.timeout = 30s});
  EXPECT_FALSE(contains(r.err, "read CA cert")) << r.err;
}

// Cluster and service names end up as path elements of the bindings store; a cluster name taken
// from the configuration file that climbs out is refused before anything touches the disk.
TEST_F(FilesTest, ClusterNamesCannotLeadOutOfTheStore) {
  const std::vector<std::string> bad = {"../../escape", "..", "a/b", "/abs"};
  for (const auto& cluster : bad) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"service", "binds"},
          std::vector<std::string>{"service", "unbind", "trino"}}) {
      SCOPED_TRACE(cluster + " " + args[1]);
      TempDir outer;
      const std::string dir = outer / "a/b/cfg";
      const std::string cfg = tb().writeConfig(dir, {.cluster = ""});
      auto o = boost::json::parse(readFile(cfg)).as_object();
      o["cluster"] = cluster;
      writeFile(cfg, boost::json::serialize(o), 0600);
      auto r = run(args, {{"CORVANE_CONFIG", cfg}});
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(contains(r.err, "invalid cluster name ")) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(dir + "/services"));
      EXPECT_FALSE(exists(outer / "a/escape"));
      EXPECT_FALSE(exists(outer / "escape"));
    }
  }
}

}  // namespace
}  // namespace corvane::security
