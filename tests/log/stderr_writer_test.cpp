#include "log/stderr_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "log/log.hpp"

namespace corvane::log {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A pipe standing for a standard error that nobody reads until the test says so.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  std::string readAll() {
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string numbered(int i) { return "line " + std::to_string(i) + std::string(100, '.') + "\n"; }

// The reader stalls: every line is taken at once (none waits), the pipe and then the queue
// fill, the rest is counted; once the reader reads, everything kept comes out in order with
// the count where the gap was.
TEST(StderrWriter, NeverWaitsOnAStalledReaderAndCountsWhatItDrops) {
  Pipe pipe;
  const int before = ::fcntl(pipe.w, F_GETFL);
  asio::io_context io;
  StderrWriter writer(io.get_executor(), pipe.w, 8 << 10);
  asio::co_spawn(io, writer.run(), asio::detached);
  int sent = 0;
  while (writer.droppedTotal() < 50) writer.line(numbered(sent++));
  EXPECT_GT(writer.queuedBytes(), 0u);
  // Ours is a description of its own: the one we were given is still blocking.
  EXPECT_EQ(::fcntl(pipe.w, F_GETFL), before);

  std::string got;
  const auto drain = [&] {
    do {
      got += pipe.readAll();
      io.run_for(10ms);
    } while (writer.queuedBytes() > 0);
    got += pipe.readAll();
  };
  drain();
  writer.line("after the gap\n");
  drain();
  writer.close();
  io.run();

  std::size_t at = 0;
  int next = 0;
  for (; next < sent; ++next) {
    const std::string want = numbered(next);
    if (got.compare(at, want.size(), want) != 0) break;
    at += want.size();
  }
  const std::string rest = got.substr(at);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      rest, m,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stderr_writer\.cpp:\d+: zeq: (\d+) log lines )"
                 R"(dropped: standard error was not being read\nafter the gap\n)")))
      << rest.substr(0, 300);
  EXPECT_EQ(std::stoi(m[1]), sent - next);
  EXPECT_EQ(static_cast<std::size_t>(sent - next), writer.droppedTotal());
}

TEST(StderrWriter, FlushAtExitWaitsForTheReaderOnlySoLong) {
  Pipe pipe;
  asio::io_context io;
  StderrWriter writer(io.get_executor(), pipe.w);
  for (int i = 0; i < 1000; ++i) writer.line(numbered(i));
  ASSERT_GT(writer.queuedBytes(), 0u);
  const auto start = std::chrono::steady_clock::now();
  writer.flush(200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(writer.queuedBytes(), 0u);
}

// Installed, it carries log lines and diagnostics in the order they were written, and puts
// the logger back when it goes.
TEST(StderrWriter, DiagnosticsKeepTheirPlaceAmongLogLines) {
  Pipe pipe;
  {
    asio::io_context io;
    StderrWriter writer(io.get_executor(), pipe.w, 1024);
    writer.install();
    for (int i = 0; i < 700; ++i) LOG("zeq: {}", numbered(i));  // the pipe is full
    diagnostic("zeq: mcp server: gone\n");
    std::string got = pipe.readAll();
    writer.flush(1s);
    got += pipe.readAll();
    EXPECT_EQ(got.substr(got.size() - 22), "zeq: mcp server: gone\n");
  }
  diagnostic("");  // back on the process's own standard error: nothing written here
  EXPECT_EQ(pipe.readAll(), "");
}

// A socket cannot be opened afresh: it is made non-blocking for the writer's life and given
// its flags back after.
TEST(StderrWriter, GivesASocketItsFlagsBack) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int before = ::fcntl(sv[0], F_GETFL);
  {
    asio::io_context io;
    StderrWriter writer(io.get_executor(), sv[0]);
    writer.line("over a socket\n");
  }
  EXPECT_EQ(::fcntl(sv[0], F_GETFL), before);
  char buf[64];
  EXPECT_EQ(::read(sv[1], buf, sizeof buf), 14);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(StderrWriter, WritesAFileDirectly) {
  char path[] = "/tmp/corvane-stderr-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    asio::io_context io;
    StderrWriter writer(io.get_executor(), fd);
    writer.line("one\n");
    writer.diagnostic("two\n");
    EXPECT_EQ(writer.queuedBytes(), 0u);
  }
  char buf[16] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf), "one\ntwo\n");
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace corvane::log
