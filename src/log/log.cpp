#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvane::log {

namespace {

void toStderr(std::string_view s) {
  // One write(2) per line: stderr may be shared with other writers, and a line must not be
  // split by them.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

Output& output() {
  static Output out = toStderr;
  return out;
}

}  // namespace

void setOutput(Output out) {
  std::lock_guard lock(outputMutex());
  output() = std::move(out);
}

void resetOutput() { setOutput(toStderr); }

std::string prefix(std::time_t when, std::string_view file, int line) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     file, line);
}

void write(std::string_view file, int line, std::string_view message) {
  std::string text = prefix(std::time(nullptr), file, line);
  text += message;
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(outputMutex());
  output()(text);
}

}  // namespace corvane::log
