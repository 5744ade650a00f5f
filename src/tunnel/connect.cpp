/*
 * Builds the CONNECT request after checking its target and headers, writes it, then reads the
 * broker's answer through an AnswerReader while a timer runs. A refusal or a timeout becomes an
 * error in the connect category. The calls go in this order: WriteConnect, then
 * ReadConnectResponse on a BufferedReader over the stream, then NewDrainedReadWriteCloser with
 * that same reader, so any sandbox bytes that came in the same read as the answer are read first.
 */
#include "tunnel/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/error.hpp"
#include "http/token.hpp"
#include "text/duration.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"
#include "tunnel/answer.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// No status or header line of a broker comes near this; it only bounds what a broken one
// can make us hold.
constexpr std::size_t kMaxLine = 64 * 1024;

// The end of the stream reads "EOF" in these messages, as in the handshake's.
Error withCause(const Error& e, std::string_view context) {
  // An end of stream keeps its cause but reads "<context>: EOF"; every other error is wrapped with
  // the context.
  if (e.is(asio::error::eof)) return Error(e.cause(), fmt::format("{}: EOF", context));
  return e.wrap(context);
}

// An awaitable that is already complete, so buffered bytes go out through the same awaitable type
// as a stream read.
asio::awaitable<Result<std::size_t>> ready(std::size_t n) { co_return n; }

}  // namespace

Result<std::string> connectRequest(std::string_view target, const ConnectHeaders& headers) {
  // A blank would split the request line, so a target such as "sb 3000" is refused before anything
  // is built.
  if (target.empty() || std::any_of(target.begin(), target.end(),
                                    [](char c) { return http::isCtl(c) || c == ' '; })) {
    return http::makeError(http::Errc::invalid_target, target);
  }
  // For target "sb:3000" this gives "CONNECT sb:3000 HTTP/1.1\r\nHost: sb:3000\r\n".
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  for (const auto& [name, values] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), http::isTokenChar)) {
      return errorf("invalid header name {}", text::quote(name));
    }
    for (const auto& v : values) {
      // A tab is allowed, but CR or LF is refused, so a value cannot begin a header line of its
      // own. A name with no values writes no line.
      if (std::any_of(v.begin(), v.end(), [](char c) { return http::isCtl(c) && c != '\t'; })) {
        return errorf("invalid value for header {}: {}", name, text::quote(v));
      }
      out += fmt::format("{}: {}\r\n", name, v);
    }
  }
  out += "\r\n";
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

bool isSandboxName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

asio::awaitable<Result<void>> WriteConnect(ReadWriteCloser& w, std::string_view target,
                                           const ConnectHeaders& headers) {
  auto req = connectRequest(target, headers);
  // A bad target or header fails here, before any byte reaches the stream.
  if (!req) co_return req.error().wrap("write CONNECT");
  auto n = co_await w.write(asio::buffer(*req));
  if (!n) co_return withCause(n.error(), "write CONNECT");
  co_return Result<void>{};
}

namespace {

const char* lineContext(AnswerReader::Part part) {
  return part == AnswerReader::Part::status ? "read status line" : "read headers";
}

// The answer up to its empty line, judged by the caller.
asio::awaitable<Result<void>> readAnswer(BufferedReader* br, AnswerReader* answer) {
  while (!answer->done()) {
    if (br->buffered().empty()) {
      auto r = co_await br->fill();
      // upcoming() names the part the missing byte would belong to, so an end of stream right
      // after the status line reads "read headers: EOF".
      if (!r) co_return withCause(r.error(), lineContext(answer->upcoming()));
    }
    // take stops at each line feed and takes nothing once the answer is done, so bytes past the
    // empty line stay in the reader for the drained stream.
    br->consume(answer->take(br->buffered()));
    // The size adds up across fills. A status line with no line feed fails at the 17th 4096-byte
    // take, when it reaches 69632 bytes and so passes 65536.
    if (answer->lineSize() > kMaxLine) {
      co_return withCause(http::makeError(http::Errc::header_line_too_long),
                          lineContext(answer->part()));
    }
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> ReadConnectResponse(BufferedReader& br,
                                                  std::chrono::milliseconds timeout) {
  AnswerReader answer(kMaxLine);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Whichever finishes first cancels the other; index 1 means the timer fired first.
  auto r = co_await (readAnswer(&br, &answer) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    co_return Error(make_error_code(ConnectErrc::timedOut),
                    fmt::format("{}: no answer from the broker within {}",
                                lineContext(answer.upcoming()), text::formatDuration(timeout)));
  }
  if (auto& read = std::get<0>(r); !read) co_return read.error();
  // The whole status line fits in what is kept, because keep equals kMaxLine.
  if (!answer.accepted()) {
    co_return Error(make_error_code(ConnectErrc::rejected),
                    fmt::format("CONNECT rejected: {}", text::trimSpace(answer.status())));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> DrainedReadWriteCloser::read(asio::mutable_buffer buf) {
  // Once the leftover bytes are used up the reader is dropped, and every later read goes straight
  // to the stream.
  if (br_ && br_->buffered().empty()) br_.reset();
  if (!br_) return rwc_->read(buf);
  // Never more than the reader holds, and without touching the stream: the caller gets the
  // sandbox's first bytes now, whatever the stream does next.
  return ready(br_->take(buf));
}

std::shared_ptr<DrainedReadWriteCloser> NewDrainedReadWriteCloser(
    ReadWriteCloserPtr stream, std::unique_ptr<BufferedReader> reader) {
  return std::make_shared<DrainedReadWriteCloser>(std::move(stream), std::move(reader));
}

namespace {

class ConnectCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "connect"; }
  std::string message(int ev) const override {
    switch (static_cast<ConnectErrc>(ev)) {
      case ConnectErrc::rejected:
        return "CONNECT rejected";
      case ConnectErrc::timedOut:
        return "CONNECT answer timed out";
    }
    // Values outside the enum get this generic message.
    return "unknown CONNECT error";
  }
};

}  // namespace

const boost::system::error_category& connectCategory() {
  // One instance for the program, which every ConnectErrc error code refers to.
  static const ConnectCategory c;
  return c;
}

}  // namespace corvane::tunnel
