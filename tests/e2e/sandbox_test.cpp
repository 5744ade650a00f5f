// `sandbox`, `exec` and `cp` through the real binary against the testbed's local platform,
// whose sandboxes really run: what a person sees of the AI's sandboxes, the clean-up with and
// without a terminal, commands with their exit statuses, quoting and interrupt, and copies
// both ways that lose nothing, whatever the bytes and names, also when interrupted.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_pipe.hpp"
#include "e2e/pty.hpp"
#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One testbed serves the whole suite, started with TLS and -local so sandboxes run on this
// machine; tb(), tb_, env_ and dir_ come from testbed::Fixture, and dir_ is used as a local
// scratch directory.
class SandboxTest : public testbed::Fixture {
 protected:
  static void SetUpTestSuite() {
    // Built once for all tests of the suite; no clusters, and -local passed to it.
    tb_ = new testbed::Testbed(testbed::Options{.tls = true, .clusters = {}, .args = {"-local"}});
  }

  // Where the sandbox's working directory lies on this machine.
  std::string workspace(const std::string& id) {
    // For example, with local_root R and id sb1 this gives R/sb1/workspace, which the tests read
    // and write directly.
    return fmt::format("{}/{}/workspace", json::value_to<std::string>(tb().info().at("local_root")),
                       id);
  }
  RunResult corvane(const std::vector<std::string>& args, std::string input = {}) {
    // Every run gets env_ and 120 s instead of the default 30 s, since large copies take a while.
    return run(args, env_, std::move(input), Options{.timeout = 120s});
  }
  // Each byte value, over and over, past one chunk so the copy takes several.
  static std::string everyByte(std::size_t size) {
    std::string s(size, '\0');
    // Within each block of 256, i*7 mod 256 hits every byte value because 7 is odd, and i/256
    // shifts the next block: i=0 gives 0, i=1 gives 7, i=256 gives 1.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
  }
  // The temporaries a copy writes beside its destination, left in `dir`.
  static std::vector<std::string> hidden(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      // A name counts when it starts with a dot and contains .corvane- anywhere.
      if (name.front() == '.' && name.find(".corvane-") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  // Waits (up to 60 s) until a temporary shows in `dir`: a copy under way.
  static bool waitHidden(const std::string& dir) {
    // 6000 rounds of 10 ms make the 60 s limit.
    for (int i = 0; i < 6000; ++i) {
      if (!hidden(dir).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// sandbox

TEST_F(SandboxTest, CreateListAndRemove) {
  auto made = corvane({"sandbox", "create", "beta", "--ttl", "2h"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out.rfind("beta http://", 0), 0u) << made.out;
  ASSERT_EQ(corvane({"sandbox", "create", "alpha"}).code, 0);

  auto ls = corvane({"sandbox", "ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  // The leading newline makes each id match only at the start of a row, below the header.
  const auto a = ls.out.find("\nalpha "), b = ls.out.find("\nbeta ");
  ASSERT_NE(a, std::string::npos) << ls.out;
  ASSERT_NE(b, std::string::npos) << ls.out;
  EXPECT_LT(a, b) << "sorted by id: " << ls.out;
  EXPECT_EQ(ls.out.rfind("ID ", 0), 0u) << ls.out;
  EXPECT_NE(ls.out.find(" running "), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" left)"), std::string::npos) << ls.out;

  auto js = corvane({"sandbox", "ls", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  const auto boxes = json::parse(js.out).at("sandboxes").as_array();
  // The JSON lists beta first, while the table lists alpha before beta.
  ASSERT_EQ(boxes.size(), 2u) << js.out;
  EXPECT_EQ(boxes[0].at("sandbox_id"), "beta");
  EXPECT_EQ(boxes[0].at("status"), "running");

  // An id that does not exist fails alone: the others still go, the status says not all did.
  auto rm = corvane({"sandbox", "rm", "ghost", "alpha"});
  // Status 1 even though alpha was removed: one failure makes the whole command fail.
  EXPECT_EQ(rm.code, 1);
  EXPECT_EQ(rm.out, "removed alpha\n");
  EXPECT_NE(rm.err.find("zeq: remove sandbox \"ghost\": "), std::string::npos) << rm.err;
  auto left = json::parse(corvane({"sandbox", "ls", "--json"}).out).at("sandboxes").as_array();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("sandbox_id"), "beta");
}

TEST_F(SandboxTest, CreateAppliesTheClusterStoredBindings) {
  // A copy, so the TRINO variables reach only this bind run and not later ones.
  Env env = env_;
  env["TRINO_URL"] = "http://trino";
  env["TRINO_USER"] = "u";
  env["TRINO_PASSWORD"] = "p";
  // Plain run with the default options, not corvane(), so the 30 s timeout applies.
  auto bound = run({"service", "bind", "trino", "--from-env"}, env);
  ASSERT_EQ(bound.code, 0) << bound.err;
  ASSERT_EQ(corvane({"sandbox", "create", "sb1"}).code, 0);
  // The testbed records each request the provisioner got; exactly one bindings POST must name
  // trino.
  auto posted = tb().requests("provisioner", "POST", "/api/sandboxes/sb1/bindings");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(std::string(posted[0].at("body").as_string()).find("\"service\":\"trino\""),
            std::string::npos);
}

TEST_F(SandboxTest, RemoveAllAsksFirst) {
  tb().createSandbox("sb1");
  tb().createSandbox("sb2");
  // Without a terminal and without --yes, nothing may be deleted.
  auto refused = corvane({"sandbox", "rm", "--all"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "zeq: zeq sandbox rm --all removes every sandbox of the cluster: pass --yes to "
            "confirm without a terminal\n");
  // No DELETE of any kind reached the provisioner.
  EXPECT_TRUE(tb().requests("provisioner", "DELETE").empty());

  {
    // A pseudo-terminal, so the command asks instead of refusing.
    PtyProcess p({"sandbox", "rm", "--all"}, env_);
    ASSERT_TRUE(p.waitFor("[y/N] ")) << p.output();
    // Answering n refuses, with status 1 and still no DELETE.
    p.send("n\n");
    auto r = p.wait();
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(tb().requests("provisioner", "DELETE").empty());
  }
  {
    PtyProcess p({"sandbox", "rm", "--all"}, env_);
    // The prompt names the count and every id, here sb1 and sb2.
    ASSERT_TRUE(p.waitFor("Remove all 2 sandboxes of this cluster ( sb1 sb2 )? [y/N] "))
        << p.output();
    p.send("y\n");
    auto r = p.wait();
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("removed sb1\nremoved sb2\n"), std::string::npos) << r.output;
  }
  tb().createSandbox("sb3");
  // --yes confirms without a terminal.
  auto yes = corvane({"sandbox", "rm", "--all", "--yes"});
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(yes.out, "removed sb3\n");
}

// ---------------------------------------------------------------------------------------------
// exec

TEST_F(SandboxTest, ExecHandsOnTheStatusAndQuotesEachWord) {
  tb().createSandbox("sb1");
  struct Case {
    std::vector<std::string> command;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {{"true"}, "", 0},
      {{"false"}, "", 1},
      {{"exit 7"}, "", 7},
      // One word is a shell line; several are a command and its words, each as typed.
      {{"echo $((6*7)) | tr 4 x"}, "x2\n", 0},
      {{"printf", "[%s]\\n", "my dir", "$HOME", "a'b", "`id`", "-n", "x\ny", ""},
       "[my dir]\n[$HOME]\n[a'b]\n[`id`]\n[-n]\n[x\ny]\n[]\n",
       0},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", 3},
  };
  // Each command follows "--", so its words reach the sandbox unparsed by corvane.
  for (const auto& c : cases) {
    std::vector<std::string> args{"exec", "sb1", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = corvane(args);
    EXPECT_EQ(r.code, c.code) << c.command[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.command[0];
  }
  auto missing = corvane({"exec", "nosuch", "--", "true"});
  EXPECT_EQ(missing.code, 1);
  // An unknown sandbox fails with status 1 and an error that starts with the id.
  EXPECT_EQ(missing.err.rfind("zeq: sandbox nosuch: ", 0), 0u) << missing.err;

  // --session keeps the shell's state; --dir sets where the command starts.
  ASSERT_EQ(corvane({"exec", "sb1", "--", "mkdir -p sub"}).code, 0);
  // Reusing session s keeps X set across two separate exec calls.
  EXPECT_EQ(corvane({"exec", "sb1", "--session", "s", "--", "X=kept"}).code, 0);
  EXPECT_EQ(corvane({"exec", "sb1", "--session", "s", "--", "echo $X"}).out, "kept\n");
  EXPECT_EQ(corvane({"exec", "sb1", "--dir", "sub", "--", "basename \"$PWD\""}).out, "sub\n");
  auto timed = corvane({"exec", "sb1", "--timeout", "1", "--", "sleep 30"});
  // A command past --timeout ends with status 124.
  EXPECT_EQ(timed.code, 124) << timed.err;
}

TEST_F(SandboxTest, CtrlCInterruptsTheCommandInTheSandbox) {
  tb().createSandbox("sb1");
  // mark shows how far the command got: started before the sleep, finished only if it ran to the
  // end.
  PtyProcess p({"exec", "sb1", "--", "echo started > mark; sleep 60; echo finished >> mark"}, env_);
  // The elapsed line shows once the command has run a while.
  ASSERT_TRUE(p.waitFor("zeq: running in sb1 for ")) << p.output();
  // \x03 is Ctrl-C typed into the terminal; 130 is 128 + SIGINT.
  p.send("\x03");
  auto r = p.wait();
  EXPECT_EQ(r.code, 130) << r.output;
  // Exactly one POST under /v1/shell/sessions/ reached the runtime, for the interrupt.
  auto interrupts = tb().requests(testbed::RequestFilter{
      .component = "runtime", .method = "POST", .path = {}, .path_prefix = "/v1/shell/sessions/"});
  EXPECT_EQ(interrupts.size(), 1u);
  // Only started is there, so the sleep was cut short and the echo after it never ran.
  EXPECT_EQ(readFile(workspace("sb1") + "/mark"), "started\n");
}

// ---------------------------------------------------------------------------------------------
// cp

TEST_F(SandboxTest, CopiesEveryByteBothWays) {
  tb().createSandbox("sb1");
  struct Case {
    std::string name;
    std::string bytes;
    mode_t mode;
  };
  // 2 MiB + 333 bytes needs several chunks and a short last one; empty and executable files cover
  // the edges of size and mode.
  const Case cases[] = {
      {"every-byte.bin", everyByte((1 << 20) * 2 + 333), 0640},
      {"empty", "", 0600},
      {"script.sh", "#!/bin/sh\necho hi\n", 0755},
  };
  for (const auto& c : cases) {
    const std::string local = dir_ / c.name;
    writeFile(local, c.bytes, c.mode);
    ::chmod(local.c_str(), c.mode);
    auto up = corvane({"cp", local, "sb1:" + c.name});
    ASSERT_EQ(up.code, 0) << c.name << ": " << up.err;
    // A successful cp prints nothing on standard output.
    EXPECT_EQ(up.out, "");
    EXPECT_EQ(readFile(workspace("sb1") + "/" + c.name), c.bytes) << c.name;
    // The local mode must come through exactly, on the way up and on the way back.
    EXPECT_EQ(fileMode(workspace("sb1") + "/" + c.name), static_cast<int>(c.mode)) << c.name;

    const std::string back = dir_ / (c.name + ".back");
    auto down = corvane({"cp", "sb1:" + c.name, back});
    ASSERT_EQ(down.code, 0) << c.name << ": " << down.err;
    EXPECT_EQ(readFile(back), c.bytes) << c.name;
    EXPECT_EQ(fileMode(back), static_cast<int>(c.mode)) << c.name;
  }
  // No temporary may be left beside either destination.
  EXPECT_TRUE(hidden(workspace("sb1")).empty());
  EXPECT_TRUE(hidden(dir_.path()).empty());
}

TEST_F(SandboxTest, HostileNamesAreOnlyNames) {
  tb().createSandbox("sb1");
  // Spaces, quotes, command substitution, a leading dash and a newline: each must reach the
  // sandbox as a plain name.
  const std::string names[] = {"my file", "it's", "$(touch pwned)", "-rf", "a\nb", "`id`;x"};
  for (const auto& name : names) {
    // The same src is rewritten each round with content naming the current target.
    const std::string local = dir_ / "src";
    writeFile(local, "content of " + name);
    auto up = corvane({"cp", local, "sb1:" + name});
    ASSERT_EQ(up.code, 0) << name << ": " << up.err;
    EXPECT_EQ(readFile(workspace("sb1") + "/" + name), "content of " + name);
    const std::string back = dir_ / "back";
    auto down = corvane({"cp", "sb1:" + name, back});
    ASSERT_EQ(down.code, 0) << name << ": " << down.err;
    EXPECT_EQ(readFile(back), "content of " + name);
  }
  // No pwned file shows that $(touch pwned) was never run by a shell.
  EXPECT_FALSE(exists(workspace("sb1") + "/pwned"));
}

TEST_F(SandboxTest, TreesKeepLinksAndModes) {
  tb().createSandbox("sb1");
  const std::string tree = dir_ / "tree";
  stdfs::create_directories(tree + "/sub dir/deep");
  writeFile(tree + "/top.txt", "top");
  writeFile(tree + "/sub dir/deep/bin", everyByte(5000), 0700);
  ::chmod((tree + "/sub dir/deep/bin").c_str(), 0700);
  // A relative link into the tree and an absolute dangling one; both must be copied as links, not
  // followed.
  stdfs::create_symlink("sub dir/deep/bin", tree + "/link");
  stdfs::create_symlink("/nowhere", tree + "/dangling");
  ::chmod((tree + "/sub dir").c_str(), 0750);

  // Without -r a directory is refused with status 1.
  auto flat = corvane({"cp", tree, "sb1:"});
  EXPECT_EQ(flat.code, 1);
  EXPECT_NE(flat.err.find("is a directory (use -r to copy a tree)"), std::string::npos) << flat.err;

  // The destination sb1: means the workspace root, so the tree arrives as tree there.
  auto up = corvane({"cp", "-r", tree, "sb1:"});
  ASSERT_EQ(up.code, 0) << up.err;
  const std::string there = workspace("sb1") + "/tree";
  EXPECT_EQ(readFile(there + "/top.txt"), "top");
  EXPECT_EQ(readFile(there + "/sub dir/deep/bin"), everyByte(5000));
  EXPECT_EQ(fileMode(there + "/sub dir/deep/bin"), 0700);
  EXPECT_EQ(fileMode(there + "/sub dir"), 0750);
  // The link targets come back unchanged, relative and dangling alike.
  EXPECT_EQ(stdfs::read_symlink(there + "/link"), "sub dir/deep/bin");
  EXPECT_EQ(stdfs::read_symlink(there + "/dangling"), "/nowhere");

  // A tree goes only where nothing is.
  auto again = corvane({"cp", "-r", tree, "sb1:"});
  // The same tree a second time is refused, since it already exists.
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

  const std::string back = dir_ / "back";
  auto down = corvane({"cp", "-r", "sb1:tree", back});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(readFile(back + "/sub dir/deep/bin"), everyByte(5000));
  EXPECT_EQ(fileMode(back + "/sub dir"), 0750);
  EXPECT_EQ(stdfs::read_symlink(back + "/link"), "sub dir/deep/bin");
  EXPECT_EQ(stdfs::read_symlink(back + "/dangling"), "/nowhere");
  EXPECT_TRUE(hidden(workspace("sb1")).empty());
  EXPECT_TRUE(hidden(dir_.path()).empty());
}

TEST_F(SandboxTest, FaultsAreToldAndTouchNothing) {
  tb().createSandbox("sb1");
  const std::string local = dir_ / "f";
  writeFile(local, "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Local and sandbox sides each get a missing source and a missing destination directory; an
  // empty err only checks for a failure with some message.
  const Case cases[] = {
      {{"cp", dir_ / "missing", "sb1:x"},
       "zeq: cp: stat " + (dir_ / "missing") + ": no such file or directory\n"},
      {{"cp", "sb1:missing", local},
       "zeq: cp: missing: no such file or directory in the sandbox\n"},
      {{"cp", local, "sb1:no/such/dir/f"},
       "zeq: cp: no/such/dir: no such directory in the sandbox\n"},
      {{"cp", "sb1:f", dir_ / "no/such/f"},
       "zeq: cp: " + (dir_ / "no/such") + ": no such directory\n"},
      {{"cp", local, "nosuch:f"}, ""},
      {{"cp", local, dir_ / "g"}, ""},
  };
  // sb1:f must exist so the download case fails only on its missing local directory.
  ASSERT_EQ(corvane({"cp", local, "sb1:f"}).code, 0);
  for (const auto& c : cases) {
    auto r = corvane(c.args);
    EXPECT_NE(r.code, 0) << c.args[1];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // Every failure must say something on standard error.
    EXPECT_NE(r.err, "") << c.args[1];
  }
  EXPECT_TRUE(hidden(workspace("sb1")).empty());
  EXPECT_TRUE(hidden(dir_.path()).empty());
}

// An interrupted copy leaves the old file where it was and no temporary beside it, on
// either side.
TEST_F(SandboxTest, AnInterruptedCopyLeavesTheDestinationAsItWas) {
  tb().createSandbox("sb1");
  const std::string big = dir_ / "big";
  // 64 MiB keeps the copy running long enough to see its temporary and interrupt it.
  writeFile(big, everyByte(64 << 20));
  writeFile(workspace("sb1") + "/dest", "old");
  {
    Process p({"cp", big, "sb1:dest"}, env_, {}, Options{.timeout = 120s});
    // A temporary in the workspace means the upload is under way before SIGINT is sent.
    ASSERT_TRUE(waitHidden(workspace("sb1")));
    // Process::signal reaches the cp process alone, not its group.
    p.signal(SIGINT);
    auto r = p.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(r.err, "zeq: cp: interrupted; nothing was replaced\n");
  }
  EXPECT_EQ(readFile(workspace("sb1") + "/dest"), "old");
  EXPECT_EQ(hidden(workspace("sb1")), std::vector<std::string>{});

  // Written straight into the workspace, then copied down to a local file holding old.
  writeFile(workspace("sb1") + "/big", everyByte(64 << 20));
  const std::string dest = dir_ / "down";
  writeFile(dest, "old");
  {
    Process p({"cp", "sb1:big", dest}, env_, {}, Options{.timeout = 120s});
    // This time the temporary is awaited on the local side.
    ASSERT_TRUE(waitHidden(dir_.path()));
    p.signal(SIGINT);
    auto r = p.wait();
    EXPECT_EQ(r.code, 130) << r.err;
  }
  EXPECT_EQ(readFile(dest), "old");
  EXPECT_TRUE(hidden(dir_.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// The AI's file tools

TEST_F(SandboxTest, FileToolsOnlyWithAllowedDirectories) {
  // createSandbox returns the sandbox URL the file tools take.
  const std::string url = tb().createSandbox("sb1");
  const std::string allowed = dir_ / "allowed";
  const std::string outside = dir_ / "outside";
  stdfs::create_directories(allowed);
  stdfs::create_directories(outside);
  writeFile(allowed + "/data.bin", everyByte(70000));
  writeFile(outside + "/secret", "secret");
  // link-out points at a file outside, dir-out at the outside directory; both sit inside the
  // allowed one by name only.
  stdfs::create_symlink(outside + "/secret", allowed + "/link-out");
  stdfs::create_symlink(outside, allowed + "/dir-out");
  writeFile(workspace("sb1") + "/from-sandbox", "made there");

  // --allow-dir limits the file tools to paths that resolve inside allowed.
  McpPipe mcp(env_, 60s, {"--allow-dir", allowed});
  mcp.initialize();
  auto list = mcp.call("tools/list");
  std::vector<std::string> names;
  for (const auto& t : list["result"].at("tools").as_array()) {
    names.push_back(json::value_to<std::string>(t.at("name")));
  }
  // The tools come sorted by name, each sandbox file tool exactly once.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "sandbox_upload"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "sandbox_download"), 1);

  auto up = mcp.tool(
      "sandbox_upload",
      {{"sandbox_url", url}, {"local_path", allowed + "/data.bin"}, {"sandbox_path", "data.bin"}});
  ASSERT_FALSE(isError(up)) << json::serialize(up);
  const auto& out = up.at("structuredContent").as_object();
  EXPECT_EQ(out.at("size"), 70000);
  // The digest is a 64-character hex SHA-256 of the uploaded bytes.
  EXPECT_EQ(out.at("sha256").as_string().size(), 64u);
  EXPECT_EQ(readFile(workspace("sb1") + "/data.bin"), everyByte(70000));

  auto down = mcp.tool(
      "sandbox_download",
      {{"sandbox_url", url}, {"local_path", allowed + "/copy"}, {"sandbox_path", "from-sandbox"}});
  ASSERT_FALSE(isError(down)) << json::serialize(down);
  EXPECT_EQ(readFile(allowed + "/copy"), "made there");

  // Outside, or inside only by a link's name: refused, nothing read or written.
  const std::string refused[][2] = {
      {"sandbox_upload", outside + "/secret"},
      {"sandbox_upload", allowed + "/link-out"},
      {"sandbox_upload", allowed + "/../outside/secret"},
      {"sandbox_download", outside + "/new"},
      {"sandbox_download", allowed + "/dir-out/new"},
      {"sandbox_download", allowed + "/link-out"},
  };
  // The runtime request count before the refused calls; it must not grow.
  const auto before = tb().requests("runtime").size();
  for (const auto& r : refused) {
    auto res = mcp.tool(
        r[0], {{"sandbox_url", url}, {"local_path", r[1]}, {"sandbox_path", "from-sandbox"}});
    EXPECT_TRUE(isError(res)) << r[0] << " " << r[1];
    EXPECT_NE(firstText(res).find("must resolve inside a directory allowed with --allow-dir"),
              std::string::npos)
        << firstText(res);
  }
  // Each refusal happens before any request to the sandbox runtime.
  EXPECT_EQ(tb().requests("runtime").size(), before) << "a refused call asks nothing";
  EXPECT_EQ(readFile(outside + "/secret"), "secret");
  // No refused download created a file outside.
  EXPECT_FALSE(exists(outside + "/new"));
}

}  // namespace
}  // namespace corvane::e2e
