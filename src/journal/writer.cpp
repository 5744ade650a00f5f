/*
 * Puts lines into the journal files. Writer::push queues a line under mutex_, and the thread
 * started in the constructor takes lines one at a time and, with the mutex released, passes each
 * to the Appender. The Appender opens the lock file and the live file lazily and writes each line
 * under a shared flock. Afterwards it checks the size, taking the flock exclusively to rename
 * generations once the file has reached rotate_at_.
 */
#include "journal/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs.hpp"

namespace corvane::journal {
namespace {

// Holds an flock for a scope.
class Flock {
 public:
  Flock(int fd, int how) : fd_(fd) {
    while (::flock(fd_, how) != 0 && errno == EINTR) {
    }
  }
  ~Flock() { ::flock(fd_, LOCK_UN); }
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

 private:
  int fd_;
};

}  // namespace

// For a configuration directory D this gives D/journal, D/journal/calls.jsonl and D/journal/.lock.
Paths Paths::in(std::string_view config_dir) {
  const std::string dir = fs::joinPath({config_dir, "journal"});
  return Paths{dir, fs::joinPath({dir, "calls.jsonl"}), fs::joinPath({dir, ".lock"})};
}

std::string Paths::generation(int n) const { return n == 0 ? file : fmt::format("{}.{}", file, n); }

Appender::Appender(Paths paths, std::uint64_t rotate_at)
    : paths_(std::move(paths)), rotate_at_(rotate_at) {}

Appender::~Appender() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> Appender::open() {
  if (lock_fd_ < 0) {
    if (auto r = fs::mkdirAll(paths_.dir, 0700); !r) return r.error();
    lock_fd_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return fs::osError("open", paths_.lock, errno);
  }
  // The file at the path may have been rotated away by another process since we opened ours.
  struct stat at {};
  // The descriptor is kept only while the path still names the same inode; if the file was renamed
  // or removed, a new live file is opened or created.
  if (fd_ >= 0 && ::stat(paths_.file.c_str(), &at) == 0 && at.st_ino == ino_ && at.st_dev == dev_) {
    return {};
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(paths_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return fs::osError("open", paths_.file, errno);
  struct stat st {};
  ::fstat(fd_, &st);
  ino_ = st.st_ino;
  dev_ = st.st_dev;
  return {};
}

Result<void> Appender::append(std::string_view line) {
  if (lock_fd_ < 0) {
    // The lock file has to exist before it can be locked; the open repeated under the lock below
    // then notices any rotation done meanwhile.
    if (auto r = open(); !r) return r;
  }
  {
    Flock shared(lock_fd_, LOCK_SH);
    if (auto r = open(); !r) return r;
    // One write: appends of other processes land before or after the line, never inside.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) return fs::osError("write", paths_.file, errno);
    if (static_cast<std::size_t>(n) != line.size()) {
      return fs::osError("write", paths_.file, ENOSPC);
    }
  }
  // Runs after the shared lock's scope has ended, so the size check and the renames happen under
  // the exclusive lock alone.
  rotateIfFull();
  return {};
}

void Appender::rotateIfFull() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < rotate_at_) return;
  Flock exclusive(lock_fd_, LOCK_EX);
  // Another process may have rotated it while we waited for the lock.
  struct stat at {};
  if (::stat(paths_.file.c_str(), &at) != 0 || at.st_ino != ino_ || at.st_dev != dev_ ||
      static_cast<std::uint64_t>(at.st_size) < rotate_at_) {
    return;
  }
  // Renames from the oldest down: calls.jsonl.1 becomes .2, replacing the old .2, then the live
  // file becomes .1.
  for (int n = kKeptFiles - 1; n > 0; --n) {
    ::rename(paths_.generation(n - 1).c_str(), paths_.generation(n).c_str());
  }
  ::close(fd_);
  // With fd_ at -1, the next append's open creates a fresh live file.
  fd_ = -1;
}

// thread_ is declared last, so it starts only after the appender, report and queue state exist.
Writer::Writer(Paths paths, Report report, std::uint64_t rotate_at)
    : appender_(std::move(paths), rotate_at),
      report_(std::move(report)),
      thread_([this] { run(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Past kQueueBytes the line is dropped rather than waited for, and only the first drop is
    // reported.
    if (queued_bytes_ + line.size() > kQueueBytes) {
      if (!told_drop_) {
        told_drop_ = true;
        report_("journal: the disk is slower than the calls; some calls are not recorded");
      }
      return;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void Writer::run() {
  bool told_failure = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The thread returns only with the queue empty, so the destructor's join lets everything
    // already queued be written first.
    if (queue_.empty()) return;  // stopping, and all written
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= line.size();
    lock.unlock();
    auto wrote = appender_.append(line);
    if (!wrote && !told_failure) {
      told_failure = true;
      report_(fmt::format("journal: {}; tool calls are not being recorded", wrote.error()));
    }
    lock.lock();
  }
}

}  // namespace corvane::journal
