#include "log/stderr_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "os/os.hpp"

namespace corvane::log {

namespace asio = boost::asio;

StderrWriter::StderrWriter(asio::any_io_executor ex, int fd, std::size_t capacity)
    : fd_(fd), wake_(ex, asio::steady_timer::time_point::max()), queue_(capacity) {
  out_fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  int own = -1;
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd))) {
    own = os::reopenNonBlocking(fd);
  }
  // A socket, or a pipe where the system cannot give a description of our own.
  if (own < 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
    own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own >= 0) {
      saved_flags_ = ::fcntl(fd, F_GETFL);
      ::fcntl(own, F_SETFL, saved_flags_ | O_NONBLOCK);
    }
  }
  if (own < 0) return;
  // A reader that goes away must cost a failed write, not the process.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
  desc_ = std::make_unique<asio::posix::stream_descriptor>(ex, own);
  out_fd_ = own;
  mode_ = Mode::queued;
}

StderrWriter::~StderrWriter() {
  if (installed_) resetOutput();
  desc_.reset();
  if (saved_flags_ >= 0) ::fcntl(fd_, F_SETFL, saved_flags_);
}

void StderrWriter::install() {
  installed_ = true;
  setOutput([this](std::string_view text) { line(text); });
  setDiagnosticOutput([this](std::string_view text) { diagnostic(text); });
}

void StderrWriter::line(std::string_view text) { enqueue(std::string(text), false); }

void StderrWriter::diagnostic(std::string_view text) { enqueue(std::string(text), true); }

void StderrWriter::enqueue(std::string text, bool must_keep) {
  switch (mode_) {
    case Mode::failed:
      return;
    case Mode::direct:
      writeDirect(text);
      return;
    case Mode::queued:
      break;
  }
  // The count of what was lost goes where the loss happened, before the next line that fits.
  noteDrops(must_keep);
  if (must_keep) {
    queue_.pushAlways(std::move(text));
  } else if (!queue_.push(std::move(text))) {
    ++dropped_total_;
    return;
  }
  // Straight out while the reader keeps up; the drain loop takes over only when it does not.
  if (!writeSome()) wake_.cancel();
}

void StderrWriter::noteDrops(bool always) {
  if (queue_.dropped() == 0) return;
  // Signed like every other log line, with this file's position.
  queue_.reportDrops(prefix(std::time(nullptr), baseName(__FILE__), __LINE__) +
                         fmt::format("{}{} log lines dropped: standard error was not being read\n",
                                     kPrefix, queue_.dropped()),
                     always);
}

bool StderrWriter::writeSome() {
  while (!queue_.empty()) {
    const std::string_view chunk = queue_.front();
    // One line per write: a line up to PIPE_BUF goes into a pipe whole or not at all, so it
    // is never split by another writer of the same pipe.
    const ssize_t n = ::write(out_fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      mode_ = Mode::failed;
      queue_.clear();
      return true;
    }
    queue_.consumed(static_cast<std::size_t>(n));
    if (queue_.empty()) noteDrops();
  }
  return true;
}

void StderrWriter::writeDirect(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> StderrWriter::run() {
  while (!closing_) {
    boost::system::error_code ec;
    if (mode_ != Mode::queued || queue_.empty()) {
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (writeSome()) continue;
    co_await desc_->async_wait(asio::posix::stream_descriptor::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

void StderrWriter::close() {
  closing_ = true;
  wake_.cancel();
  if (desc_) desc_->cancel();
}

void StderrWriter::flush(std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  if (mode_ != Mode::queued) return;
  noteDrops();
  while (!writeSome()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{out_fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
  }
}

}  // namespace corvane::log
