// The floors under any stdio MCP server on this machine: a process that answers each request
// line with a fixed result, blocking read and write, no event loop. What it reaches at 1 call
// in flight is the pipes and the two processes' wake-ups alone, so the MCP benchmark shows how
// far each server is from it.
//
// With --json it also does the least a server that understands the messages must do: each line
// is parsed with Boost.JSON, the id and the arguments are read from the tree, and the answer is
// a tree serialized by the library. Nothing is checked, dispatched or run on an event loop.
//
// With --loop it does the same on one Asio event loop, as any server built on one must: the
// descriptors non-blocking, a coroutine that reads what has arrived and writes the answers, and
// a wait for readiness when there is nothing left to read.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The answer to one tools/call line, built the way a server that parses its input would.
void answerParsed(std::string_view line, std::string& out) {
  boost::system::error_code ec;
  boost::json::value msg = boost::json::parse(line, ec);
  if (ec || !msg.is_object()) return;
  const auto& obj = msg.get_object();
  const auto* id = obj.if_contains("id");
  if (id == nullptr) return;  // a notification
  std::int64_t sum = 0;
  if (const auto* params = obj.if_contains("params"); params && params->is_object()) {
    if (const auto* args = params->get_object().if_contains("arguments");
        args && args->is_object()) {
      for (const char* key : {"a", "b"}) {
        if (const auto* v = args->get_object().if_contains(key); v && v->is_int64()) {
          sum += v->get_int64();
        }
      }
    }
  }
  boost::json::object answer{
      {"jsonrpc", "2.0"},
      {"id", *id},
      {"result", {{"protocolVersion", "2025-06-18"}, {"structuredContent", {{"sum", sum}}}}}};
  out += boost::json::serialize(answer);
  out += '\n';
}

// The answer to one tools/call line without reading it: a canned result with its id.
void answerCanned(std::string_view line, std::string& out) {
  const std::size_t at = line.find("\"id\":");
  if (at == std::string_view::npos) return;  // a notification
  long id = 0;
  std::from_chars(line.data() + at + 5, line.data() + line.size(), id);
  // Shaped like a tools/call result for the driver's checks: an id and a "sum".
  char answer[256];
  const int k = std::snprintf(answer, sizeof answer,
                              R"({"jsonrpc":"2.0","id":%ld,"result":{"protocolVersion":)"
                              R"("2025-06-18","structuredContent":{"sum":%ld}}})"
                              "\n",
                              id, id + 1);
  out.append(answer, static_cast<std::size_t>(k));
}

// Answers every complete line in `in` into `out`, and drops them from `in`.
void answerLines(std::string& in, std::string& out,
                 void (*answer)(std::string_view, std::string&)) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) {
    answer(std::string_view(in).substr(start, nl - start), out);
  }
  in.erase(0, start);
}

namespace asio = boost::asio;

asio::awaitable<void> loopEcho(asio::posix::stream_descriptor& input,
                               asio::posix::stream_descriptor& output) {
  std::string in, out;
  char chunk[1 << 16];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await input.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    in.append(chunk, n);
    answerLines(in, out, answerParsed);
    if (out.empty()) continue;
    co_await asio::async_write(output, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    out.clear();
  }
}

int runLoop() {
  asio::io_context io(1);
  asio::posix::stream_descriptor input(io, ::dup(0)), output(io, ::dup(1));
  input.non_blocking(true);
  output.non_blocking(true);
  asio::co_spawn(io, loopEcho(input, output), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--loop") == 0) return runLoop();
  const bool parse = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  std::string in, out;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    in.append(chunk, static_cast<std::size_t>(n));
    answerLines(in, out, parse ? answerParsed : answerCanned);
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t w = ::write(1, out.data() + off, out.size() - off);
      if (w <= 0) return 1;
      off += static_cast<std::size_t>(w);
    }
    out.clear();
  }
}
