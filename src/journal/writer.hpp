#pragma once
// Where the journal lives and how lines get there. The journal is a directory beside the
// configuration (mode 0700) holding calls.jsonl and, once it passed kRotateBytes, the two
// files before it (calls.jsonl.1, calls.jsonl.2; mode 0600).
//
// Several `stdio` processes may append at once (two AI clients): each line is one write to a
// file opened with O_APPEND, so lines never tear. Rotation is guarded by an flock on
// .lock: appends hold it shared, the rotation exclusive, and an appender whose file was
// rotated away (its inode no longer at the path) reopens before it writes.
//
// Writing never waits on the serving loop: Writer hands lines to a thread of its own through a
// bounded queue; a full queue drops the line, and the first failure of each kind is reported
// once through `report`, after which the journal keeps trying quietly.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "error/error.hpp"

namespace corvane::journal {

inline constexpr std::uint64_t kRotateBytes = std::uint64_t{8} << 20;
inline constexpr int kKeptFiles = 3;  // the live file and two rotated ones
// What may wait for the disk: a few thousand calls' lines.
inline constexpr std::size_t kQueueBytes = std::size_t{1} << 20;

struct Paths {
  std::string dir;
  std::string file;  // the live file
  std::string lock;
  static Paths in(std::string_view config_dir);
  // The live file for 0, then calls.jsonl.1 and calls.jsonl.2.
  std::string generation(int n) const;
};

// Appends whole lines to the journal, rotating it; from one thread at a time.
class Appender {
 public:
  explicit Appender(Paths paths, std::uint64_t rotate_at = kRotateBytes);
  ~Appender();
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  Result<void> append(std::string_view line);

 private:
  Result<void> open();
  void rotateIfFull();

  Paths paths_;
  std::uint64_t rotate_at_;
  int fd_ = -1;
  int lock_fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
};

class Writer {
 public:
  using Report = std::function<void(std::string_view)>;
  Writer(Paths paths, Report report, std::uint64_t rotate_at = kRotateBytes);
  // Writes what is queued, then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never blocks on the disk.
  void push(std::string line);

 private:
  void run();

  Appender appender_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  bool told_drop_ = false;
  std::thread thread_;
};

}  // namespace corvane::journal
