#pragma once
// Standard error for a process whose event loop must never wait on it. `corvane stdio` logs
// on the loop that answers the MCP client, and its standard error is a pipe the client may
// never read: one blocking write of a long line into a full pipe would stop every answer,
// `ping` included. So the writer hands a line to the descriptor only when it takes it at once;
// what it does not take waits in a bounded LineQueue that a coroutine drains as the reader
// makes room. A line that does not fit is dropped and counted, and the reader is told how many
// once it reads again. At exit, flush() gives the reader a bounded time for what is left.
//
// The writer never changes the flags of a description it shares: a pipe or terminal is opened
// afresh (`os::reopenNonBlocking`: a description of its own, non-blocking); a socket, or a pipe
// where the system cannot reopen it, is made non-blocking and its flags are put back when the
// writer goes; anything else (a file, /dev/null) never waits on a reader and is written
// directly.
//
//   asio::io_context io;
//   log::StderrWriter err(io.get_executor());
//   err.install();                       // log lines and diagnostics now go through it
//   asio::co_spawn(io, err.run(), asio::detached);
//   ...                                  // when the command is done: err.close();
//   io.run();
//   err.flush(std::chrono::seconds(2));

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "log/line_queue.hpp"

namespace corvane::log {

// What waits for a reader at most: a few hundred long lines.
inline constexpr std::size_t kQueueBytes = 256 << 10;

class StderrWriter {
 public:
  StderrWriter(boost::asio::any_io_executor ex, int fd = STDERR_FILENO,
               std::size_t capacity = kQueueBytes);
  // Puts the process logger back on plain standard error if this writer was installed.
  ~StderrWriter();
  StderrWriter(const StderrWriter&) = delete;
  StderrWriter& operator=(const StderrWriter&) = delete;

  // Makes this writer the logger's output and diagnostic output. Use from the thread that
  // runs the executor only.
  void install();

  // A log line: out at once if the descriptor takes it, else queued, else dropped and counted.
  void line(std::string_view text);
  // A diagnostic: like a line, but queued whatever the bound.
  void diagnostic(std::string_view text);

  // Drains the queue as the reader makes room; returns after close().
  boost::asio::awaitable<void> run();
  // Ends run() promptly, leaving what is queued to flush().
  void close();
  // Writes what is still queued (and the count of dropped lines), waiting at most `within`
  // for the reader.
  void flush(std::chrono::milliseconds within);

  std::size_t queuedBytes() const { return queue_.bytes(); }
  // Lines dropped since the writer started.
  std::size_t droppedTotal() const { return dropped_total_; }

 private:
  enum class Mode {
    queued,  // a non-blocking descriptor of our own (or a socket made non-blocking)
    direct,  // a file or device that never waits on a reader: written as it comes
    failed,  // the reader went away for good: lines are discarded
  };

  void enqueue(std::string text, bool must_keep);
  // The drop notice, queued once there is room for it (or at once, when `always`).
  void noteDrops(bool always = false);
  // Writes from the queue until it is empty or the descriptor takes no more; false on EAGAIN.
  bool writeSome();
  void writeDirect(std::string_view text);

  Mode mode_ = Mode::direct;
  int fd_;                // what we were given
  int out_fd_ = -1;       // what we write to
  int saved_flags_ = -1;  // the shared socket's flags, put back at the end
  std::unique_ptr<boost::asio::posix::stream_descriptor> desc_;
  boost::asio::steady_timer wake_;
  LineQueue queue_;
  std::size_t dropped_total_ = 0;
  bool closing_ = false;
  bool installed_ = false;
};

}  // namespace corvane::log
