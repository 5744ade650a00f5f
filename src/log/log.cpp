#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "text/escape.hpp"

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

Output& diagnosticOutput() {
  static Output out = toStderr;
  return out;
}

Filter& filter() {
  static Filter f;
  return f;
}

std::mutex& filterMutex() {
  static std::mutex m;
  return m;
}

// `text` through the filter, when there is one; `held` keeps the rewritten copy.
std::string_view filtered(std::string_view text, std::string& held) {
  Filter f;
  {
    std::lock_guard lock(filterMutex());
    f = filter();
  }
  if (!f) return text;
  held.assign(text);
  f(held);
  return held;
}

}  // namespace

void setFilter(Filter f) {
  std::lock_guard lock(filterMutex());
  filter() = std::move(f);
}

void setOutput(Output out) {
  std::lock_guard lock(outputMutex());
  output() = std::move(out);
}

void setDiagnosticOutput(Output out) {
  std::lock_guard lock(outputMutex());
  diagnosticOutput() = std::move(out);
}

void resetOutput() {
  setOutput(toStderr);
  setDiagnosticOutput(toStderr);
}

void diagnostic(std::string_view line) {
  std::string held;
  line = filtered(line, held);
  std::lock_guard lock(outputMutex());
  diagnosticOutput()(line);
}

std::string prefix(std::time_t when, std::string_view file, int line) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     file, line);
}

void write(std::string_view file, int line, std::string_view message) {
  // Before the cut and the escapes, which could split a value or change its bytes.
  std::string held;
  message = filtered(message, held);
  std::string text = prefix(std::time(nullptr), file, line);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::size_t shown =
      text::appendEscaped(text, message, text::LineBreaks::escape, kMaxMessage);
  if (shown < message.size()) text += fmt::format(" [{} more bytes cut]", message.size() - shown);
  text += '\n';
  std::lock_guard lock(outputMutex());
  output()(text);
}

}  // namespace corvane::log
