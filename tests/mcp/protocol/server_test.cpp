// The server over real descriptors: pipes as a client would use, regular files as a script
// would, with the io_context on a thread of its own and the test playing the client.

#include "mcp/protocol/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mcp/sample_tools.hpp"

namespace corvane::mcp {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Every session sends this handshake first; the first test checks that its protocolVersion is
// echoed back in the result.
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// One server run on its own io_context thread.
class Running {
 public:
  // With `beat`, a tool "long" (the sample "slow") reports progress at that interval.
  Running(int in_fd, int out_fd, std::chrono::milliseconds beat = {})
      : server_({"sample", "1.0.0"}, "instructions") {
    // Registered before the run starts, so tools/list and tools/call find the sample tools such as
    // echo, add and slow.
    sample::addSampleTools(server_.registry());
    if (beat.count() > 0) {
      // The extra tool wraps sample::slow with ProgressBeat, and the interval set next gives the
      // beat's period. A zero beat leaves both out, so other tests see only the sample set.
      server_.addTool<sample::SlowArgs, bj::value>("long", "Beats while it waits.", sample::slow,
                                                   ProgressBeat{});
      server_.setProgressInterval(beat);
    }
    // The context lives on the io_context's executor, and cancel posts to it, so the cancellation
    // runs on the server thread.
    ctx_ = Context::make(io_.get_executor());
    // The completion handler turns an escaped exception into an error Result and fulfils done_
    // once, which result() waits for.
    asio::co_spawn(io_, server_.run(ctx_, StdioTransport{in_fd, out_fd}),
                   [this](std::exception_ptr e, Result<void> r) {
                     if (e) r = Error("exception");
                     done_.set_value(std::move(r));
                   });
    // The thread starts after the run is spawned, so io_.run already has work and does not return
    // at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() {
    // Cancelling first ends a run that is still serving, so that join does not wait on io_.run
    // forever.
    cancel();
    thread_.join();
  }

  void cancel() {
    asio::post(io_, [ctx = ctx_] { ctx->cancel(); });
  }
  // The run's result; a run that does not end fails the test rather than hanging it.
  Result<void> result() {
    // A promise gives out its future only once, so result() may be called only once per Running.
    auto f = done_.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not return";
      // The process is aborted instead of returning, since there is no Result to give back and the
      // destructor would join the same stuck thread.
      std::abort();
    }
    return f.get();
  }

 private:
  // Declared first so it is destroyed last, after server_ and ctx_, which were built on its
  // executor.
  asio::io_context io_;
  Server server_;
  ContextPtr ctx_;
  std::promise<Result<void>> done_;
  std::thread thread_;
};

// The client's ends of two pipes.
class PipeClient {
 public:
  // Pipe a carries client to server and pipe b carries server to client. server_in_ and
  // server_out_ go to the server, and the test keeps the other two.
  PipeClient() {
    int a[2], b[2];
    EXPECT_EQ(::pipe(a), 0);
    EXPECT_EQ(::pipe(b), 0);
    server_in_ = a[0];
    to_server_ = a[1];
    from_server_ = b[0];
    server_out_ = b[1];
  }
  ~PipeClient() {
    for (int fd : {server_in_, to_server_, from_server_, server_out_}) {
      // Descriptors already closed are marked -1, so each one is closed at most once.
      if (fd >= 0) ::close(fd);
    }
  }

  void send(std::string_view line) {
    std::string data(line);
    data += '\n';
    writeAll(to_server_, data);
  }
  // Closing the write end gives the server end of input on its side.
  void closeInput() {
    ::close(to_server_);
    to_server_ = -1;
  }

  // The next line from the server, or "" after 10 s of silence or at its end.
  std::string readLine(int timeout_ms = 10000) {
    for (;;) {
      // Whole lines already buffered are served before polling again, since one read may bring
      // several lines.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_server_, POLLIN, 0};
      // A poll result of 0 is a timeout and a negative one is an error; both give the empty string
      // that callers treat as no answer.
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      char chunk[65536];
      const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bj::value readMessage() {
    auto line = readLine();
    EXPECT_FALSE(line.empty()) << "no answer";
    // An empty line becomes a null value, which the test loops use as their stop signal.
    return line.empty() ? bj::value() : bj::parse(line);
  }

  static void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // write on a pipe may take fewer bytes than asked, so the rest is written in a loop.
      // ASSERT_GT only returns from this helper on failure.
      const ssize_t n = ::write(fd, data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int server_in_, to_server_, from_server_, server_out_;

 private:
  std::string buffer_;
};

TEST(Server, ServesAPipeSessionAndLeavesTheDescriptorsAsTheyWere) {
  PipeClient client;
  // The flags are read before the server runs, so that any change it makes to them can be caught
  // afterwards.
  const int in_flags = ::fcntl(client.server_in_, F_GETFL);
  const int out_flags = ::fcntl(client.server_out_, F_GETFL);
  {
    // Scoped so that Running's destructor joins the server thread before the descriptors are
    // checked.
    Running server(client.server_in_, client.server_out_);
    client.send(kInit);
    EXPECT_EQ(client.readMessage().at("result").at("protocolVersion"), bj::value("2025-06-18"));
    client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    client.send(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
    EXPECT_EQ(bj::serialize(client.readMessage().at("result").at("structuredContent")),
              R"({"length":2,"text":"hi","words":["hi"]})");
    client.closeInput();
    // End of input lets the run finish, and it must finish with success.
    EXPECT_TRUE(server.result());
  }
  // Our descriptors are still open, and blocking as before.
  EXPECT_EQ(::fcntl(client.server_in_, F_GETFL), in_flags);
  EXPECT_EQ(::fcntl(client.server_out_, F_GETFL), out_flags);
  // A write that succeeds shows the server did not close server_out_.
  EXPECT_EQ(::write(client.server_out_, "x", 1), 1);
}

TEST(Server, LongCallBeatsUntilItsAnswerAndNeverAfter) {
  PipeClient client;
  Running server(client.server_in_, client.server_out_, std::chrono::milliseconds(20));
  client.send(kInit);
  client.readMessage();
  // Call 5 has a progress token and a max_ms of 300, while call 6 has no token and a max_ms of
  // 100. Call 6's answer therefore arrives among 5's beats.
  client.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"long","arguments":{"max_ms":300},"_meta":{"progressToken":"p5"}}})");
  client.send(
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"long","arguments":{"max_ms":100}}})");
  std::vector<double> beats;
  bool answered_6 = false;
  for (;;) {
    auto m = client.readMessage();
    // Null means 10 s of silence, which ends the loop.
    if (m.is_null()) break;
    if (m.as_object().contains("id")) {
      if (m.at("id") == bj::value(6)) {
        answered_6 = true;
        continue;
      }
      // Any answer other than 6's must be 5's, and it ends the loop because nothing for call 5 may
      // follow it.
      EXPECT_EQ(m.at("id"), bj::value(5));
      break;
    }
    EXPECT_EQ(m.at("method"), bj::value("notifications/progress"));
    EXPECT_EQ(m.at("params").at("progressToken"), bj::value("p5"));  // never 6's: no token
    EXPECT_FALSE(m.at("params").as_object().contains("total"));
    beats.push_back(m.at("params").at("progress").to_number<double>());
  }
  EXPECT_TRUE(answered_6);
  // Every 20 ms for 300 ms; a loaded machine may run late, so only a few are required.
  ASSERT_GE(beats.size(), 3u);
  // Beat i carries (i+1) times the 20 ms interval in seconds (0.02, 0.04, 0.06, ...), so exact
  // equality holds only if progress counts beats rather than measured time.
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_DOUBLE_EQ(beats[i], 0.02 * (i + 1));
  // 200 ms of silence, ten beat intervals, shows that no beat follows the answer.
  EXPECT_EQ(client.readLine(200), "");  // the answer was the last word on call 5

  // A cancelled call stops beating at once.
  client.send(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"long","arguments":{},"_meta":{"progressToken":7}}})");
  // Call 7's token is a number and comes back as a number; its first beat shows the call is
  // running before it is cancelled.
  EXPECT_EQ(client.readMessage().at("params").at("progressToken"), bj::value(7));
  client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  // Beats already on their way may come before the ping's answer and are skipped. The first
  // message with an id must be 8's, so cancelled call 7 gets no answer first.
  client.send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  for (;;) {
    auto m = client.readMessage();
    if (m.is_null() || m.as_object().contains("id")) {
      EXPECT_EQ(m.at("id"), bj::value(8));
      break;
    }
  }
  EXPECT_EQ(client.readLine(200), "");
  client.closeInput();
  EXPECT_TRUE(server.result());
}

TEST(Server, CancelledCallIsNotAnsweredAndOthersRunMeanwhile) {
  PipeClient client;
  Running server(client.server_in_, client.server_out_);
  client.send(kInit);
  client.readMessage();
  client.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{}}})");
  client.send(
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"add","arguments":{"a":1,"b":2}}})");
  // add answers while slow is still running, so calls run side by side and not in order of
  // arrival.
  EXPECT_EQ(client.readMessage().at("id"), bj::value(6));  // while 5 still runs
  client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
  client.send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(client.readMessage().at("id"), bj::value(7));
  client.closeInput();
  EXPECT_TRUE(server.result());
  // Checked after the run has ended, so no late answer for call 5 can still be on its way.
  EXPECT_EQ(client.readLine(200), "");  // nothing for 5, ever
}

TEST(Server, EndOfInputCancelsCallsAndWaitsForThem) {
  PipeClient client;
  Running server(client.server_in_, client.server_out_);
  client.send(kInit);
  client.readMessage();
  client.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{}}})");
  client.closeInput();
  // The run returns only after the cancelled call has finished and written its answer, which can
  // then be read.
  EXPECT_TRUE(server.result());
  auto answer = client.readMessage();
  EXPECT_EQ(answer.at("id"), bj::value(5));
  // A call cancelled this way answers with a tool result marked isError, not with a JSON-RPC
  // error.
  EXPECT_EQ(bj::serialize(answer.at("result")),
            R"({"content":[{"type":"text","text":"cancelled"}],"isError":true})");
}

TEST(Server, CancellingTheContextEndsTheRunWithTheCancellation) {
  PipeClient client;
  Running server(client.server_in_, client.server_out_);
  client.send(kInit);
  client.readMessage();
  client.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{}}})");
  client.send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  // The ping's answer shows the server has read both lines before the context is cancelled.
  client.readMessage();
  server.cancel();
  auto r = server.result();
  ASSERT_FALSE(r);
  // Unlike end of input, cancelling the context makes the run fail with operation_aborted.
  EXPECT_TRUE(r.error().is(asio::error::operation_aborted));
}

TEST(Server, FloodFromAClientThatReadsLateIsAnsweredInFull) {
  PipeClient client;
  Running server(client.server_in_, client.server_out_);
  constexpr int kRequests = 4000;
  // Several megabytes of answers: more than the pipe holds, so the writer and then the reader
  // have to wait for us.
  std::thread writer([&] {
    // 4000 requests of over 5000 bytes each make about 20 MB of input, all built before the first
    // write.
    std::string all = std::string(kInit) + "\n";
    for (int i = 1; i <= kRequests; ++i) {
      all += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
             std::string(5000, 'x') + "\"}}}\n";
    }
    PipeClient::writeAll(client.to_server_, all);
    client.closeInput();
  });
  // The delay lets the server's answers fill the pipe, so its writes must wait for this reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client.readMessage();
  int busy = 0;
  for (int i = 1; i <= kRequests; ++i) {
    auto m = client.readMessage();
    if (m.is_null()) break;
    if (m.as_object().contains("error")) {
      // Errors are expected to carry -32000 and are counted as busy; the test requires none, so a
      // slow reader must not cause refusals.
      EXPECT_EQ(m.at("error").at("code"), bj::value(-32000));
      ++busy;
    }
  }
  // Joined before result(), so all input, including its end, has been written.
  writer.join();
  EXPECT_TRUE(server.result());
  EXPECT_EQ(busy, 0);
}

// A script's way in: a regular file for input and for output.
TEST(Server, RegularFilesInAndOut) {
  // mkstemp rewrites the XXXXXX in place, so the templates are writable char arrays and not string
  // literals.
  char in_path[] = "/tmp/mcp_in_XXXXXX";
  char out_path[] = "/tmp/mcp_out_XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  const int out_fd = ::mkstemp(out_path);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  std::string input = std::string(kInit) + "\n";
  input += "not json\n";
  // 20 MiB of spaces and an x make a line over the cap, which got[2] shows is answered with
  // -32600.
  input += std::string(20 << 20, ' ') + "x\n";  // over the cap
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
           "\n";
  input += R"({"jsonrpc":"2.0","id":3,"method":"ping"})";  // no final line feed
  // Writing left the offset at the end of the file, so the lseek below rewinds it for the server
  // to read from the start.
  PipeClient::writeAll(in_fd, input);
  ::lseek(in_fd, 0, SEEK_SET);
  {
    Running server(in_fd, out_fd);
    // The run ends at end of file, after serving the last line even though it has no line feed.
    EXPECT_TRUE(server.result());
  }
  std::ifstream out(out_path);
  std::vector<bj::value> got;
  for (std::string line; std::getline(out, line);) got.push_back(bj::parse(line));
  // Each of the five input lines gets exactly one answer, in order.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].at("id"), bj::value(0));
  // -32700 is the JSON-RPC parse error, here answering "not json".
  EXPECT_EQ(got[1].at("error").at("code"), bj::value(-32700));
  // -32600 is the JSON-RPC invalid request error, here answering the line over the cap.
  EXPECT_EQ(got[2].at("error").at("code"), bj::value(-32600));
  // With no beat given, only the sample set is registered, and it must list six tools.
  EXPECT_EQ(got[3].at("result").at("tools").as_array().size(), 6u);
  EXPECT_EQ(got[4].at("id"), bj::value(3));
  ::close(in_fd);
  ::close(out_fd);
  ::unlink(in_path);
  ::unlink(out_path);
}

}  // namespace
}  // namespace corvane::mcp
