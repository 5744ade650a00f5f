#include "mcp/protocol/transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 << 10;
// The reader thread stays this many chunks ahead of the session at most.
constexpr std::size_t kThreadQueueChunks = 4;
// One write takes at most this much of the queue, so the queue keeps shrinking steadily.
constexpr std::size_t kWriteBatchBytes = 1 << 20;

bool pollable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

// The reader thread's side: chunks it has read, and how the input ended.
struct InputStream::Threaded {
  std::mutex mu;
  std::condition_variable room;  // the thread waits here while the queue is full
  std::deque<std::string> chunks;
  bool ended = false;
  boost::system::error_code error;
  bool stop = false;
  // Rings the session's doorbell; cleared (under mu) once the session is gone.
  std::function<void()> ring;
};

namespace {

void readerThread(std::shared_ptr<InputStream::Threaded> t, int fd) {
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(t->mu);
      t->room.wait(lock, [&] { return t->stop || t->chunks.size() < kThreadQueueChunks; });
      if (t->stop) break;
    }
    chunk.resize(kReadChunk);
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(t->mu);
    if (n > 0) {
      chunk.resize(static_cast<std::size_t>(n));
      t->chunks.push_back(std::move(chunk));
      chunk = std::string();
    } else if (n == 0) {
      t->ended = true;
    } else {
      t->error = lastError();
    }
    if (t->ring) t->ring();
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

InputStream::InputStream(asio::any_io_executor ex, int fd) : fd_(fd) {
  if (pollable(fd)) {
    saved_flags_ = ::fcntl(fd, F_GETFL);
    // A duplicate, so that closing the stream never closes the caller's descriptor.
    desc_ = std::make_unique<asio::posix::stream_descriptor>(ex, ::dup(fd));
    buffer_.resize(kReadChunk);
    return;
  }
  // The thread reads a duplicate it closes itself: it may outlive this stream by one read.
  threaded_ = std::make_shared<Threaded>();
  wake_ = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = wake_;
  threaded_->ring = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  std::thread(readerThread, threaded_, ::dup(fd)).detach();
}

InputStream::~InputStream() {
  if (threaded_) {
    std::lock_guard lock(threaded_->mu);
    threaded_->stop = true;
    threaded_->ring = nullptr;
    threaded_->room.notify_all();
  }
  if (desc_) {
    desc_.reset();
    if (saved_flags_ >= 0) ::fcntl(fd_, F_SETFL, saved_flags_);
  }
}

void InputStream::cancel() {
  cancelled_ = true;
  if (desc_) desc_->cancel();
  if (wake_) wake_->cancel();
}

asio::awaitable<Result<std::string_view>> InputStream::read() {
  if (cancelled_) co_return Error(asio::error::operation_aborted);
  if (desc_) {
    boost::system::error_code ec;
    const std::size_t n = co_await desc_->async_read_some(
        asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::string_view();
    if (ec) co_return Error(ec);
    co_return std::string_view(buffer_.data(), n);
  }
  for (;;) {
    {
      std::lock_guard lock(threaded_->mu);
      if (!threaded_->chunks.empty()) {
        buffer_ = std::move(threaded_->chunks.front());
        threaded_->chunks.pop_front();
        threaded_->room.notify_all();
        co_return std::string_view(buffer_);
      }
      if (threaded_->error) co_return Error(threaded_->error);
      if (threaded_->ended) co_return std::string_view();
    }
    // Everything runs on one thread, so a ring posted after the check above wakes this wait.
    boost::system::error_code ec;
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled_ || state.cancelled() != asio::cancellation_type::none) {
      co_return Error(asio::error::operation_aborted);
    }
  }
}

OutputStream::OutputStream(asio::any_io_executor ex, int fd)
    : ex_(ex),
      fd_(fd),
      wake_(ex, asio::steady_timer::time_point::max()),
      progress_(ex, asio::steady_timer::time_point::max()) {
  if (pollable(fd)) {
    saved_flags_ = ::fcntl(fd, F_GETFL);
    desc_ = std::make_unique<asio::posix::stream_descriptor>(ex, ::dup(fd));
    // Non-blocking, so that a flush can try the pipe directly without ever waiting on it.
    boost::system::error_code ec;
    desc_->non_blocking(true, ec);
    // A client that closes its end must cost us a failed write, not the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  }
}

OutputStream::~OutputStream() {
  if (desc_) {
    desc_.reset();
    if (saved_flags_ >= 0) ::fcntl(fd_, F_SETFL, saved_flags_);
  }
}

void OutputStream::write(std::string line) {
  if (failed_ || aborted_) return;
  pending_ += line.size();
  queue_.push_back(std::move(line));
  if (!flush_scheduled_ && !writing_ && !held_) {
    // Answers that complete together (many calls in flight) leave in one write: the flush
    // runs once the handlers already queued have had their turn.
    flush_scheduled_ = true;
    asio::post(ex_, [weak = std::weak_ptr<OutputStream*>(self_)] {
      if (auto self = weak.lock()) (*self)->flush();
    });
  }
}

void OutputStream::release() {
  held_ = false;
  flush();
}

void OutputStream::flush() {
  flush_scheduled_ = false;
  if (queue_.empty() || writing_ || failed_ || aborted_) return;
  if (!desc_) {
    for (const auto& line : queue_) writeBlocking(line);
    queue_.clear();
    pending_ = 0;
    progress_.cancel();
    return;
  }
  // Straight into the pipe while it takes the bytes; the writer loop waits for room only
  // when it does not.
  while (!queue_.empty()) {
    iovec iov[64];
    int count = 0;
    for (auto it = queue_.begin(); it != queue_.end() && count < 64; ++it, ++count) {
      iov[count] = {it->data(), it->size()};
    }
    const ssize_t n = ::writev(desc_->native_handle(), iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_ = true;
        queue_.clear();
        pending_ = 0;
      }
      break;
    }
    auto left = static_cast<std::size_t>(n);
    pending_ -= left;
    while (left > 0) {
      if (left >= queue_.front().size()) {
        left -= queue_.front().size();
        queue_.pop_front();
      } else {
        queue_.front().erase(0, left);
        left = 0;
      }
    }
  }
  progress_.cancel();
  if (!queue_.empty()) wake_.cancel();
}

asio::awaitable<void> OutputStream::drained(std::size_t bytes) {
  while (pending_ > bytes && !aborted_ && !interrupted_) {
    boost::system::error_code ec;
    co_await progress_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void OutputStream::close() {
  closing_ = true;
  wake_.cancel();
}

void OutputStream::abort() {
  aborted_ = true;
  closing_ = true;
  queue_.clear();
  pending_ = 0;
  if (desc_) desc_->cancel();
  wake_.cancel();
  progress_.cancel();
}

void OutputStream::writeBlocking(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> OutputStream::run() {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    while (queue_.empty()) {
      if (closing_) co_return;
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (aborted_) co_return;
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() &&
           (batch.empty() || bytes + queue_.front().size() <= kWriteBatchBytes)) {
      bytes += queue_.front().size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (!failed_) {
      if (desc_) {
        for (const auto& line : batch) buffers.push_back(asio::buffer(line));
        boost::system::error_code ec;
        writing_ = true;
        co_await asio::async_write(*desc_, buffers, asio::redirect_error(asio::use_awaitable, ec));
        writing_ = false;
        if (aborted_) co_return;
        if (ec) failed_ = true;
      } else {
        for (const auto& line : batch) writeBlocking(line);
      }
    }
    if (failed_) {
      queue_.clear();
      pending_ = 0;
    } else {
      pending_ -= bytes;
    }
    progress_.cancel();
  }
}

}  // namespace corvane::mcp
