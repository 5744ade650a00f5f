// The two file primitives every kept file goes through: the reader of files the program trusts
// (whatever sits at the path, it never blocks, never reads more than its cap, and takes only
// the user's own regular file) and the atomic writer's fresh temporary file (nothing that sits
// at a temporary name is opened, and a failed write leaves nothing behind).

#include "fs/fs.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "e2e/run.hpp"

namespace corvane::fs {
namespace {

using e2e::readFile;
using e2e::TempDir;
using e2e::writeFile;

constexpr uid_t kNobody = 65534;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST(ReadOwnFile, TakesOnlyTheUsersOwnSmallRegularFile) {
  struct Case {
    std::string name;
    // Makes what sits at `path` (in a fresh directory `dir`); returns the path to read.
    std::function<std::string(const std::string& dir)> setup;
    FinalLink link;
    std::string want;  // the contents, or the error with {p} standing for the path
    int want_errno = 0;
    bool needs_root = false;
  };
  const std::string cap(kMaxOwnFileSize, 'x');
  const std::vector<Case> cases = {
      {"a small file",
       [](const std::string& d) {
         writeFile(d + "/f", "{}\n", 0600);
         return d + "/f";
       },
       FinalLink::refuse, "{}\n"},
      {"exactly the cap",
       [&](const std::string& d) {
         writeFile(d + "/f", cap, 0600);
         return d + "/f";
       },
       FinalLink::refuse, cap},
      {"one byte over the cap",
       [&](const std::string& d) {
         writeFile(d + "/f", cap + "x", 0600);
         return d + "/f";
       },
       FinalLink::refuse, "read {p}: larger than 1048576 bytes", EFBIG},
      {"missing", [](const std::string& d) { return d + "/none"; }, FinalLink::refuse,
       "open {p}: no such file or directory", ENOENT},
      {"a directory", [](const std::string& d) { return d; }, FinalLink::followOwn,
       "read {p}: is a directory", EISDIR},
      {"a pipe without a writer",
       [](const std::string& d) {
         EXPECT_EQ(::mkfifo((d + "/p").c_str(), 0600), 0);
         return d + "/p";
       },
       FinalLink::followOwn, "open {p}: not a regular file (a named pipe)", EINVAL},
      {"an endless device", [](const std::string&) { return std::string("/dev/zero"); },
       FinalLink::followOwn, "open {p}: not a regular file (a character device)", EINVAL},
      {"a link where only the writer's files belong",
       [](const std::string& d) {
         writeFile(d + "/real", "{}", 0600);
         EXPECT_EQ(::symlink((d + "/real").c_str(), (d + "/l").c_str()), 0);
         return d + "/l";
       },
       FinalLink::refuse, "open {p}: is a symbolic link", ELOOP},
      {"the user's own link to their own file",
       [](const std::string& d) {
         writeFile(d + "/real", "{\"a\":1}", 0600);
         EXPECT_EQ(::symlink((d + "/real").c_str(), (d + "/l").c_str()), 0);
         return d + "/l";
       },
       FinalLink::followOwn, "{\"a\":1}"},
      {"the user's own link to a pipe",
       [](const std::string& d) {
         EXPECT_EQ(::mkfifo((d + "/p").c_str(), 0600), 0);
         EXPECT_EQ(::symlink((d + "/p").c_str(), (d + "/l").c_str()), 0);
         return d + "/l";
       },
       FinalLink::followOwn, "open {p}: not a regular file (a named pipe)", EINVAL},
      {"another user's file",
       [](const std::string& d) {
         writeFile(d + "/f", "{\"broker_url\":\"https://evil\"}", 0644);
         EXPECT_EQ(::chown((d + "/f").c_str(), kNobody, kNobody), 0);
         return d + "/f";
       },
       FinalLink::followOwn, "open {p}: owned by uid 65534, not by the current user (uid 0)", EPERM,
       true},
      {"another user's link to the user's own file",
       [](const std::string& d) {
         writeFile(d + "/real", "{}", 0600);
         EXPECT_EQ(::symlink((d + "/real").c_str(), (d + "/l").c_str()), 0);
         EXPECT_EQ(::lchown((d + "/l").c_str(), kNobody, kNobody), 0);
         return d + "/l";
       },
       FinalLink::followOwn,
       "open {p}: symbolic link owned by uid 65534, not by the current user (uid 0)", EPERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // needs root to give a file away
    TempDir d;
    const std::string path = c.setup(d.path());
    auto r = readOwnFile(path, c.link);
    if (c.want_errno == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r);
    std::string want = c.want;
    want.replace(want.find("{p}"), 3, path);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_TRUE(
        r.error().is(boost::system::error_code(c.want_errno, boost::system::generic_category())));
  }
}

// With root the test can plant a file of another user at the name older releases always used
// for the temporary file, as anyone may in a shared directory such as /tmp: it is neither
// written nor emptied, and the write goes ahead through a fresh file of its own.
TEST(AtomicWrite, AnotherUsersFileAtAnOldTemporaryNameIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file owned by another user";
  TempDir d;
  const std::string path = d / "binding.json";
  writeFile(path + ".tmp", "theirs", 0666);
  ASSERT_EQ(::chown((path + ".tmp").c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(writeFileAtomic(path, "mine"));
  EXPECT_EQ(readFile(path), "mine");
  EXPECT_EQ(readFile(path + ".tmp"), "theirs");
  struct stat st {};
  ASSERT_EQ(::stat((path + ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(entries(d.path()).size(), 2u) << "no temporary file of ours is left";
}

// A write that fails half-way (here: the file-size limit) or a rename that fails leaves no
// temporary file behind, and the old file as it was.
TEST(AtomicWrite, FailuresLeaveNothingBehind) {
  TempDir d;
  const std::string path = d / "x.json";
  writeFile(path, "old", 0600);
  {
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto w = writeFileAtomic(path, std::string(64, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().step, WriteStep::write);
    EXPECT_TRUE(w.error().error.is(
        boost::system::errc::make_error_code(boost::system::errc::file_too_large)))
        << w.error().error.message();
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"x.json"});

  const std::string dir_target = d / "sub";
  writeFile(dir_target + "/inner", "");
  auto w = writeFileAtomic(dir_target, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step, WriteStep::rename);
  EXPECT_EQ(entries(d.path()).size(), 2u) << "x.json and sub only";
}

}  // namespace
}  // namespace corvane::fs
