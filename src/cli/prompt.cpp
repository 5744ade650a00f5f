#include "cli/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include "fs/fs.hpp"
#include "log/log.hpp"
#include "text/escape.hpp"
#include "text/trim.hpp"

namespace corvane::cli {
namespace {

void writeErr(std::string_view s) {
  // Whatever a command printed on standard output so far belongs before the question.
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// One byte from standard input: 1 read, 0 end of input, -1 an error (errno set).
int readByte(char& c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

bool isTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// --- Echo off, restored on every way out ------------------------------------------------------

// The settings to put back. A signal handler reads them, so they live in plain static storage
// and are written before any handler that reads them is installed.
struct termios g_saved_termios;
constexpr std::array<int, 4> kRestoreSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_old_actions[kRestoreSignals.size()];
std::atomic<bool> g_installed{false};

// A terminating signal while echo is off would leave the user's shell without echo. Put the
// terminal back, give the signal its previous disposition and deliver it again, so the process
// ends (or its old handler runs) as if we had never been here. A value half typed is dropped
// first: left in the terminal, it would be echoed once echo is back on, and the shell would
// read it as its next command line.
extern "C" void restoreTerminalOnSignal(int sig) {
  int saved_errno = errno;
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (std::size_t i = 0; i < kRestoreSignals.size(); ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  ::raise(sig);  // pending until this handler returns
  errno = saved_errno;
}

class EchoOff {
 public:
  // Fails with the terminal query's error when standard input is not a terminal.
  static Result<std::unique_ptr<EchoOff>> start() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) {
      int e = errno;
      return Error(boost::system::error_code(e, boost::system::generic_category()),
                   fs::errnoText(e));
    }
    auto guard = std::unique_ptr<EchoOff>(new EchoOff());
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalOnSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kRestoreSignals.size(); ++i) {
      ::sigaction(kRestoreSignals[i], nullptr, &g_old_actions[i]);
      // An ignored signal stays ignored: it cannot end the read.
      if (g_old_actions[i].sa_handler == SIG_IGN) continue;
      ::sigaction(kRestoreSignals[i], &sa, nullptr);
    }
    g_installed = true;

    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      int e = errno;
      return Error(boost::system::error_code(e, boost::system::generic_category()),
                   fs::errnoText(e));  // the destructor puts the handlers back
    }
    // Whatever was typed before echo went off has been shown already; it must not become the
    // secret either, so the user types the value afresh after the label.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    return guard;
  }

  ~EchoOff() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    if (g_installed.exchange(false)) {
      for (std::size_t i = 0; i < kRestoreSignals.size(); ++i) {
        if (g_old_actions[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
      }
    }
  }

 private:
  EchoOff() = default;
};

// Reads one line with echo already off. Carriage returns are dropped; end of input ends a
// line that has begun and is an error before it.
Result<std::string> readLineEchoOff() {
  std::string line;
  for (;;) {
    char c;
    int n = readByte(c);
    if (n < 0) {
      int e = errno;
      return Error(boost::system::error_code(e, boost::system::generic_category()),
                   "read: " + fs::errnoText(e));
    }
    if (n == 0) {
      if (line.empty()) return Error("end of input");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  return Result<std::string>(boost::system::in_place_value, std::move(line));
}

// Writes `label` and reads one line from the terminal with echo off, then ends the label's
// line. Echo goes off, and what was typed ahead is dropped, before the label shows: a user who
// starts typing the moment it appears must never see the secret echoed. When echo cannot be
// switched off the label is still shown, with the error after it.
Result<std::string> readLineNoEcho(std::string_view label) {
  Result<std::string> line = Error("");
  {
    auto guard = EchoOff::start();
    writeErr(label);
    line = guard ? readLineEchoOff() : Result<std::string>(guard.error());
  }
  // The user's Enter was not echoed; end the prompt's line ourselves.
  writeErr("\n");
  return line;
}

std::atomic<bool> g_warned_non_tty{false};

}  // namespace

std::string prompt(std::string_view label) {
  writeErr(label);
  std::string line;
  for (;;) {
    char c;
    if (readByte(c) <= 0 || c == '\n') break;
    line.push_back(c);
  }
  while (!line.empty() && isTrailingSpace(line.back())) line.pop_back();
  return line;
}

Result<std::string> readHidden(std::string_view label) {
  auto line = readLineNoEcho(label);
  if (!line) return line.error();
  return Result<std::string>(boost::system::in_place_value, text::trimSpace(*line));
}

std::string promptSecret(std::string_view label) {
  if (::isatty(STDIN_FILENO) != 1) return prompt(label);
  auto line = readLineNoEcho(label);
  if (!line) return "";
  std::string value = std::move(*line);
  while (!value.empty() && isTrailingSpace(value.back())) value.pop_back();
  return value;
}

Result<std::string> promptValue(std::string_view name, bool hidden) {
  // The name comes from the catalog: it must not act on the terminal.
  std::string label = text::escapeControls(name, text::LineBreaks::escape);
  label += ": ";
  if (hidden && ::isatty(STDIN_FILENO) == 1) return readHidden(label);
  writeErr(label);
  if (hidden) warnedNonTTYOnce();
  return Result<std::string>(boost::system::in_place_value, prompt(""));
}

void warnedNonTTYOnce() {
  if (g_warned_non_tty.exchange(true)) return;
  // The second line stands under the first one's text, past the prefix.
  const std::string indent(log::kPrefix.size(), ' ');
  writeErr(
      fmt::format("\n{}stdin is not a TTY — hidden prompts disabled (input WILL be visible).\n"
                  "{}For sensitive values, run this command interactively or use --from-env.\n",
                  log::kPrefix, indent));
}

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto w : words) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::cli
