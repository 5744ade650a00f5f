/*
 * Runs the binary on a pseudo-terminal made by `forkpty`, with the terminal settings an
 * interactive shell would leave, and keeps every byte read from the master side in `raw_`. `pump`
 * polls the nonblocking master and reads at most one 4096-byte chunk per call. `waitFor` and
 * `wait` loop on `pump` until text appears, the child exits, or a deadline passes. `output`
 * removes every carriage return each time it is called, so the CR LF that ONLCR produces compares
 * as LF. `wait` reaps the child, drains what remains, then records the echo setting and any input
 * still queued on the terminal side.
 */
#include "e2e/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace corvane::e2e {

// The `argv` and `envp` pointers refer into `binary`, `args` and `env_strings`, which all live
// until `execve` in the child. `binary` is taken by value so that `data()` gives a writable
// pointer.
PtyProcess::PtyProcess(const std::vector<std::string>& args, const Env& env, std::string binary) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv{binary.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A terminal as a user's shell leaves it: canonical mode, echo on, signal keys on.
  struct termios tio {};
  // `cfmakeraw` clears the structure to a known state, then each flag word is set outright. ICRNL
  // turns a typed CR into NL, so `send("x\n")` and Enter behave alike.
  cfmakeraw(&tio);
  tio.c_iflag = ICRNL | IXON;
  tio.c_oflag = OPOST | ONLCR;
  tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK;
  tio.c_cflag = CS8 | CREAD;
  tio.c_cc[VINTR] = 3;  // ^C
  tio.c_cc[VEOF] = 4;   // ^D
  tio.c_cc[VMIN] = 1;
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  pid_ = ::forkpty(&master_, nullptr, &tio, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty");
  if (pid_ == 0) {
    // The child resets these signals to default and clears the blocked mask, because both survive
    // `execve`. The program under test therefore starts as it would from a shell, whatever the
    // test runner had set.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

// `wait` sets `pid_` to -1, so the child is killed and reaped here only when it was never waited
// for.
PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyProcess::pump(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd p{master_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // Both a poll timeout (0) and a poll error (<0) return false without setting `eof_`, so callers
  // treat them as no data yet.
  if (n <= 0) return false;
  char buf[4096];
  ssize_t got = ::read(master_, buf, sizeof buf);
  if (got > 0) {
    raw_.append(buf, static_cast<std::size_t>(got));
    return true;
  }
  // EAGAIN and EINTR count as progress, so the caller keeps pumping.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  eof_ = true;  // EIO: every slave descriptor is closed
  return false;
}

bool PtyProcess::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output().find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // On EOF the answer is decided by one final search. A plain timeout from `pump` just loops,
    // and the next remaining-time check ends it.
    if (!pump(left) && eof_) return output().find(needle) != std::string::npos;
  }
  return true;
}

void PtyProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    // The master is nonblocking, so while the terminal's input buffer is full this loop spins
    // until the child reads.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) throw std::runtime_error("write to pty");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyProcess::echoOn() const {
  struct termios tio {};
  // The settings are read through the master, so they reflect what the child last set on the
  // terminal. A failure reports echo as off.
  if (::tcgetattr(master_, &tio) != 0) return false;
  return (tio.c_lflag & ECHO) != 0;
}

std::string PtyProcess::output() const {
  std::string out;
  for (char c : raw_) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

PtyResult PtyProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  PtyResult r;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    // While the child runs, each round pumps for 50 ms so its output keeps draining. Past the
    // deadline the child is killed and reaped with a blocking wait.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    pump(std::chrono::milliseconds(50));
  }
  pid_ = -1;
  // Drains until `pump` reports a timeout or EOF, picking up output written just before exit.
  while (pump(std::chrono::milliseconds(50))) {
  }
  r.output = output();
  // For example, a child killed by SIGKILL (9) reports 137.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Checked after exit, this shows whether the program turned echo back on before leaving.
  r.echo_after = echoOn();
  r.left_unread = takeUnread();
  return r;
}

std::string PtyProcess::takeUnread() {
  // Read from the terminal's own side as the next program would. Out of canonical mode, a line
  // begun but not ended is readable too.
  int fd = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "(terminal not open: " + std::to_string(errno) + ")";
  struct termios tio {};
  ::tcgetattr(fd, &tio);
  // With ICANON off, a partly typed line becomes readable too. VMIN and VTIME at 0 make `read`
  // return 0 at once when nothing is queued, which ends the loop.
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &tio);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace corvane::e2e
