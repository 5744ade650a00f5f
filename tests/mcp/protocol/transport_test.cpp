// When the output stream's lines reach the pipe: at the end of the turn they were written in,
// together, unless the caller holds them for a write of its own or flushes at once. Nothing
// here runs the io_context but endTurn(), so each step shows what is in the pipe by then.

#include "mcp/protocol/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace corvane::mcp {
namespace {

class OutputPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    from_ = p[0];
    to_ = p[1];
    ASSERT_EQ(::fcntl(from_, F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(from_);
    ::close(to_);
  }
  // Everything in the pipe now, with one read each time, one string per read.
  std::string drain() {
    char buf[4096];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // Runs what is ready, as the end of a turn of the loop would.
  void endTurn() {
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  int from_ = -1, to_ = -1;
};

TEST_F(OutputPipe, LinesLeaveTogetherWhenTheTurnEnds) {
  OutputStream out(io_.get_executor(), to_);
  out.write("a\n");
  out.write("b\n");
  EXPECT_EQ(drain(), "");
  endTurn();
  EXPECT_EQ(drain(), "a\nb\n");
}

TEST_F(OutputPipe, HeldLinesLeaveInOneWriteAtRelease) {
  OutputStream out(io_.get_executor(), to_);
  out.hold();
  out.write("a\n");
  out.flushNow();  // held: nothing yet
  out.write("b\n");
  EXPECT_EQ(drain(), "");
  out.release();
  EXPECT_EQ(drain(), "a\nb\n");
  endTurn();
  EXPECT_EQ(drain(), "");
  // Released, lines wait for the turn's end again.
  out.write("c\n");
  EXPECT_EQ(drain(), "");
  endTurn();
  EXPECT_EQ(drain(), "c\n");
}

TEST_F(OutputPipe, FlushNowSendsWithoutWaitingForTheTurn) {
  OutputStream out(io_.get_executor(), to_);
  out.write("a\n");
  out.write("b\n");
  out.flushNow();
  EXPECT_EQ(drain(), "a\nb\n");
  endTurn();  // the flush the writes asked for finds nothing left
  EXPECT_EQ(drain(), "");
}

}  // namespace
}  // namespace corvane::mcp
