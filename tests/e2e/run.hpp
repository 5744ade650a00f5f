#pragma once
// Drives the real corvane binary: a controlled environment, stdin bytes, a working
// directory, and a deadline after which the process (and anything it started) is killed and
// the test fails instead of hanging.
//
//   auto r = e2e::run({"status"}, {{"CORVANE_CONFIG", path}});
//   EXPECT_EQ(r.code, 0);  EXPECT_EQ(r.out, "config:   ...");
//
// For long-running commands, start a Process, wait for a line, signal it, then wait().

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::e2e {

using Env = std::map<std::string, std::string>;

// The program under test: the one this build made, or the binary CORVANE_E2E_BINARY names
// (scripts/cross runs the suites with a build made for another system).
std::string binaryUnderTest();

struct Options {
  std::string cwd{};                         // empty: the test's own working directory
  std::chrono::milliseconds timeout{30000};  // then the process group is killed
  std::string stdin_path{};                  // a file as stdin instead of a pipe (empty: pipe)
  std::string binary = binaryUnderTest();    // the program under test
};

struct RunResult {
  std::string out, err;
  int code = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;
};

class Process {
 public:
  // Starts `binary args...` with exactly `env` as its environment. Standard input is a pipe
  // holding `input`, closed after it unless `keep_stdin_open`.
  Process(const std::vector<std::string>& args, const Env& env, std::string input = {},
          Options opts = {}, bool keep_stdin_open = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Queues more stdin bytes; closeStdin() ends the input once they are written.
  void writeStdin(std::string_view bytes);
  void closeStdin();

  // Collects output until `needle` shows up in standard output (or standard error when
  // `in_stderr`), the process ends, or `timeout` passes. True when the needle was seen.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout, bool in_stderr = false);

  void signal(int sig);

  // While held, standard error is left unread, as by a client that never reads it: the
  // child's writes fill the pipe and then find it full. Released, it is read on.
  void holdStderr(bool held) { stderr_held_ = held; }

  // Collects the rest of the output and the exit status; kills the process group when the
  // deadline given in Options passes (and then records a test failure).
  RunResult wait();

  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  // Moves bytes until `done()` or `deadline`; false on the deadline.
  bool pump(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  bool reap(bool block);
  void kill();

  std::vector<std::string> args_;
  Options opts_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_in_;
  bool close_in_ = false;
  bool exited_ = false;
  bool stderr_held_ = false;
  RunResult result_;
};

// Runs to completion: `input` on stdin, then end of input.
RunResult run(const std::vector<std::string>& args, const Env& env = {}, std::string input = {},
              Options opts = {});

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Small file helpers for setting up and checking what a command left behind.
void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// The permission bits (e.g. 0600), or -1 when the path does not exist.
int fileMode(const std::string& path);

}  // namespace corvane::e2e
