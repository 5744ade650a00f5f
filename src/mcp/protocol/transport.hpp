#pragma once
// The byte pipes under an MCP session: standard input and output, or any pair of descriptors.
//
// Pipes and sockets are driven by the io_context. Anything else (a regular file, a terminal,
// /dev/null) is read by a thread of its own and written synchronously: epoll refuses regular
// files, and switching a terminal to non-blocking mode would also change the standard error
// the process logs to, which usually shares the terminal's open file.
//
// Neither stream ever closes the descriptor it was given, and the file status flags Asio
// changes are restored when a stream goes away.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::mcp {

struct StdioTransport {
  int in_fd = 0;
  int out_fd = 1;
};

class InputStream {
 public:
  InputStream(boost::asio::any_io_executor ex, int fd);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The next bytes, valid until the next call; empty at the end of input.
  boost::asio::awaitable<Result<std::string_view>> read();
  // Ends a pending read (and every later one) with asio::error::operation_aborted.
  void cancel();

  struct Threaded;  // state shared with the reader thread

 private:
  int fd_;
  int saved_flags_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> desc_;  // pipes and sockets
  std::shared_ptr<Threaded> threaded_;                           // everything else
  std::shared_ptr<boost::asio::steady_timer> wake_;              // the thread's doorbell
  std::string buffer_;
  bool cancelled_ = false;
};

class OutputStream {
 public:
  OutputStream(boost::asio::any_io_executor ex, int fd);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Sends whole lines, in order. Lines written in one turn of the io_context leave together
  // in one write as soon as the turn ends; when the pipe is full, the writer loop waits for
  // room. After a write error (the reader went away) output is dropped.
  void write(std::string line);
  // Between hold() and release(), lines wait and then leave together in one write at
  // release(), not at the end of the turn: for a caller that answers what it has read and then
  // reads again, so that a client waiting for the answer gets it without a turn of the loop.
  void hold() { held_ = true; }
  void release();
  // Sends what is queued now rather than when the turn ends (unless held), for a caller that
  // knows no other line is coming in this turn.
  void flushNow() {
    if (!held_ && flush_scheduled_) flush();
  }
  std::size_t pending() const { return pending_; }
  // Waits until at most `bytes` are queued, or until interrupt().
  boost::asio::awaitable<void> drained(std::size_t bytes = 0);
  void interrupt() {
    interrupted_ = true;
    progress_.cancel();
  }

  // The writer loop. Returns after close() once everything queued is written, or at once
  // after abort().
  boost::asio::awaitable<void> run();
  void close();
  void abort();

 private:
  void flush();
  void writeBlocking(std::string_view data);

  boost::asio::any_io_executor ex_;
  int fd_;
  int saved_flags_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> desc_;  // pipes and sockets
  boost::asio::steady_timer wake_;      // the writer loop waits here for lines
  boost::asio::steady_timer progress_;  // drained() waits here for the writer
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;
  bool writing_ = false;  // the writer loop has a write in progress
  bool interrupted_ = false;
  bool flush_scheduled_ = false;
  bool held_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool failed_ = false;
  // A posted flush may outlive the stream; it finds it through this.
  std::shared_ptr<OutputStream*> self_ = std::make_shared<OutputStream*>(this);
};

}  // namespace corvane::mcp
