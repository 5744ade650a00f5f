/*
 * Starts the program under test as a child process whose three standard streams are pipes, then
 * moves bytes between those pipes and the test with poll until the child is done or a deadline
 * passes. The constructor prepares everything before fork. pump is the one loop behind both
 * waitFor and wait: writeStdin and closeStdin only queue bytes or ask for end of input, and pump
 * carries them out. reap stores the exit status in result_, and a still-running child is killed
 * and reaped by the destructor. TempDir and the file helpers set up and check files around a run.
 */
#include "e2e/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Setting fd to -1 after closing makes a second call harmless and lets the >= 0 checks in pump,
// the predicates and the destructor treat the stream as closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Each argument is single-quoted, so {"a b", "c"} gives corvane 'a b' 'c'; it feeds the timeout
// failure message.
std::string describe(const std::vector<std::string>& args) {
  std::string s = "corvane";
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

}  // namespace

// An empty CORVANE_E2E_BINARY counts as unset and falls back to the compiled-in CORVANE_BIN.
std::string binaryUnderTest() {
  const char* other = std::getenv("CORVANE_E2E_BINARY");
  return other != nullptr && *other != '\0' ? other : CORVANE_BIN;
}

// The deadline is fixed here from opts_.timeout, so both waitFor and wait count from construction,
// not from when they are called.
Process::Process(const std::vector<std::string>& args, const Env& env, std::string input,
                 Options opts, bool keep_stdin_open)
    : args_(args), opts_(std::move(opts)), deadline_(Clock::now() + opts_.timeout) {
  // A child that exits before reading its input must fail the write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_strings;
  // execve gets only envp, so the child sees just these pairs plus the sanitizer options below,
  // nothing else of this process's environment.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Under a sanitizer build the program gets the test's sanitizer options too, so that a
  // finding fails with the sanitizer's own status, never with one the test expects.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    // A value the test sets explicitly wins; the inherited one is added only when env lacks that
    // name.
    if (value != nullptr && env.count(name) == 0) {
      env_strings.push_back(std::string(name) + "=" + value);
    }
  }
  // argv[0] is also the path execve opens, and execve does not search PATH, so opts_.binary must
  // be a path.
  std::vector<char*> argv{const_cast<char*>(opts_.binary.c_str())};
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envp points into env_strings, which must outlive execve; both live until the constructor
  // returns, past the fork.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // in stays {-1, -1} when stdin is a file, so in_ ends up -1 below and pump never writes.
  int in[2] = {-1, -1}, out[2], err[2];
  int stdin_file = -1;
  if (opts_.stdin_path.empty()) {
    // O_CLOEXEC on every end: the dup2 copies onto 0, 1 and 2 lose the flag and survive exec,
    // while the originals close, so the child keeps no stray pipe ends that would delay end of
    // file.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  } else {
    stdin_file = ::open(opts_.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_file < 0) throw std::runtime_error("open " + opts_.stdin_path);
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its own group, so a timeout kills whatever it started too
    // Dispositions set to "ignore" and blocked signals survive exec; the program must start
    // with the defaults whatever this test process did to them.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(stdin_file >= 0 ? stdin_file : in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // chdir comes after the dup2 calls, so this message lands in the captured standard error.
    if (!opts_.cwd.empty() && ::chdir(opts_.cwd.c_str()) != 0) {
      const char msg[] = "e2e: chdir failed\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails.
    const char msg[] = "e2e: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also from here, so the group exists before any kill
  // The child holds its own copy; the parent's copies must close, or the child would never see end
  // of file and out_/err_ would never reach end of file here.
  if (stdin_file >= 0) ::close(stdin_file);
  // closeFd rather than close, because in[0] is -1 when stdin is a file.
  closeFd(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Non-blocking, so a write the full pipe cannot take returns EAGAIN instead of stalling pump
  // while the child waits for its output to be read.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  pending_in_ = std::move(input);
  close_in_ = !keep_stdin_open;
  // With no bytes and no request to keep it open, the child sees end of input at once.
  if (close_in_ && pending_in_.empty()) closeFd(in_);
}

Process::~Process() {
  if (!exited_) {
    // Kills the whole group, then blocks on the child, so a test that never called wait leaves no
    // zombie or grandchild behind.
    kill();
    reap(true);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Process::writeStdin(std::string_view bytes) { pending_in_.append(bytes); }

// With bytes still pending, pump closes in_ after writing the last of them.
void Process::closeStdin() {
  close_in_ = true;
  if (pending_in_.empty()) closeFd(in_);
}

// Only the child gets this signal, unlike kill, which sends SIGKILL to -pid_, the group set up by
// setpgid.
void Process::signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

void Process::kill() {
  if (!exited_) ::kill(-pid_, SIGKILL);
}

// Non-blocking, waitpid returns 0 while the child runs, which gives false here; EINTR is retried.
bool Process::reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exited_ = true;
  // For example exit 3 gives 3, and death by SIGKILL (9) gives 137.
  if (WIFEXITED(status)) result_.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.code = 128 + WTERMSIG(status);
  return true;
}

bool Process::pump(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    // A held standard error is left out of the poll set, so nothing drains its pipe and the
    // child's writes block once it is full.
    if (err_ >= 0 && !stderr_held_) fds.push_back({err_, POLLIN, 0});
    // Standard input is polled for writing only while bytes are pending.
    if (in_ >= 0 && !pending_in_.empty()) fds.push_back({in_, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (fds.empty()) {
      // Output is closed; only the exit is left to see.
      if (reap(false)) continue;
      // The sleep is capped at min(left, 5) ms, so it never passes the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
      continue;
    }
    // Each poll waits at most 100 ms, so done() and the deadline are checked again regularly.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
    if (n < 0 && errno != EINTR) return false;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_) {
        ssize_t w = ::write(in_, pending_in_.data(), pending_in_.size());
        if (w > 0) pending_in_.erase(0, static_cast<std::size_t>(w));
        // A failed write other than EAGAIN or EINTR, such as EPIPE from a child that closed its
        // input (SIGPIPE is ignored), drops the rest of the input and ends it.
        if (w < 0 && errno != EAGAIN && errno != EINTR) pending_in_.clear(), close_in_ = true;
        if (pending_in_.empty() && close_in_) closeFd(in_);
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& sink = p.fd == out_ ? result_.out : result_.err;
      // r == 0 is end of file, and any other read error also closes the stream; once both are
      // closed the predicates can reap.
      if (r <= 0) {
        closeFd(p.fd == out_ ? out_ : err_);
      } else {
        sink.append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  return true;
}

bool Process::waitFor(std::string_view needle, std::chrono::milliseconds timeout, bool in_stderr) {
  // A reference, so the predicate sees the bytes pump appends on each round.
  const std::string& where = in_stderr ? result_.err : result_.out;
  // The earlier of the overall deadline and this call's own timeout wins.
  auto deadline = std::min(deadline_, Clock::now() + timeout);
  bool seen = false;
  pump(deadline, [&] {
    seen = where.find(needle) != std::string::npos;
    // It also stops once both streams are closed and the child is reaped, so a needle that never
    // comes does not wait out the timeout after exit.
    return seen || (out_ < 0 && err_ < 0 && reap(false));
  });
  return seen;
}

RunResult Process::wait() {
  // Finishes only with both streams at end of file and the child reaped; a grandchild still
  // holding a pipe open keeps it going until the deadline.
  bool finished = pump(deadline_, [&] { return out_ < 0 && err_ < 0 && reap(false); });
  if (!finished) {
    result_.timed_out = true;
    kill();
    reap(true);
    ADD_FAILURE() << describe(args_) << " still running after " << opts_.timeout.count()
                  << " ms; killed\nstdout: " << result_.out << "\nstderr: " << result_.err;
  }
  closeFd(in_);
  return result_;
}

RunResult run(const std::vector<std::string>& args, const Env& env, std::string input,
              Options opts) {
  // After wait, exited_ is true, so the destructor only closes descriptors.
  Process p(args, env, std::move(input), std::move(opts));
  return p.wait();
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why its buffer is tmpl's own data.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away to provoke a failure; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Directories get 0700 back so remove_all can enter and unlink them; is_directory follows
    // links, so symlinks are excluded to keep chmod from reaching a target outside.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // Errors go into ec, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file is created under the umask; the chmod after it sets the exact mode asked for.
  f.close();
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // The whole file as bytes; a file that cannot be opened gives an empty string.
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link reports its target's mode.
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The 07777 mask keeps setuid, setgid and sticky bits along with the permissions.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace corvane::e2e
