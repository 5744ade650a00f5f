#pragma once
// Runs the real binary on a pseudo-terminal, for the prompts that switch echo off: what the
// user would see, whether echo is really off while the program waits, and whether the
// terminal is left as it was found.
//
//   PtyProcess p({"env", "set", "--sandbox", "sb", "APP_ENV"}, env);
//   ASSERT_TRUE(p.waitFor("Value for APP_ENV: "));
//   EXPECT_FALSE(p.echoOn());
//   p.send("s3cret\n");
//   auto r = p.wait();   // r.output never shows s3cret; r.echo_after is true

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run.hpp"

namespace corvane::e2e {

struct PtyResult {
  std::string output;  // everything the terminal showed, with CR LF turned into LF
  int code = -1;       // exit status, or 128 + signal number
  bool echo_after = false;
  // Input the terminal still holds after the program, which the shell would read next.
  std::string left_unread;
};

class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& args, const Env& env,
             std::string binary = binaryUnderTest());
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once `needle` has shown on the terminal.
  bool waitFor(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  // Types `bytes` as the user would.
  void send(std::string_view bytes);
  // Whether the terminal echoes input right now.
  bool echoOn() const;
  // Reads to the end, reaps the child and reports the terminal's echo setting after it.
  PtyResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  std::string output() const;

 private:
  bool pump(std::chrono::milliseconds timeout);  // false on timeout or end of output
  std::string takeUnread();
  int master_ = -1;
  pid_t pid_ = -1;
  bool eof_ = false;
  std::string raw_;
};

}  // namespace corvane::e2e
