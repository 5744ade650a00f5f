#include "mcp/protocol/server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <unordered_map>

#include "mcp/protocol/dispatcher.hpp"
#include "mcp/protocol/framing.hpp"
#include "mcp/protocol/jsonrpc.hpp"

namespace corvane::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reading pauses while this much output waits for a client that does not read it.
constexpr std::size_t kOutputHighWater = 8 << 20;

// The clock of one call's progress beat. The loop that waits on it may resume after the call
// (and even the session) is gone, so it learns that here rather than from the session.
struct Beat {
  explicit Beat(asio::any_io_executor ex) : timer(ex) {}
  void stop() {
    stopped = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool stopped = false;
};

// The shell around the dispatcher for one session: it moves bytes, runs the calls and
// applies the dispatcher's actions. It lives in run()'s frame, which outlasts every call.
class Session {
 public:
  Session(asio::any_io_executor ex, const Server& server, const ToolRegistry& registry,
          ContextPtr ctx, StdioTransport io, std::chrono::steady_clock::duration progress_interval)
      : ex_(ex),
        ctx_(std::move(ctx)),
        progress_interval_(progress_interval),
        dispatcher_(server.implementation(), server.instructions(), registry),
        line_filter_(server.lineFilter()),
        in_(ex, io.in_fd),
        out_(ex, io.out_fd),
        calls_done_(ex, asio::steady_timer::time_point::max()) {
    dispatcher_.setObserver(server.observer());
    // Cancelling the caller's context interrupts the read (rather than racing every read
    // against it, which costs a timer per read). The context may outlive this session, so
    // the callback holds it weakly.
    ctx_->onCancel([weak = std::weak_ptr<Session*>(self_)] {
      if (auto self = weak.lock()) (*self)->interrupt();
    });
  }

  asio::awaitable<Result<void>> run() {
    auto result = co_await (readLoop() && out_.run());
    co_return result;
  }

  void finishCall(const std::string& key, ErasedOutcome outcome) {
    calls_.erase(key);
    stopBeat(key);
    Actions actions;
    dispatcher_.completeCall(key, std::move(outcome), actions);
    apply(actions);
    if (--live_ == 0) {
      calls_done_.cancel();
      // No other call can add its answer to this write: it leaves now, and a client that
      // waits for each answer gets it without a turn of the loop in between.
      out_.flushNow();
    }
  }

 private:
  asio::awaitable<Result<void>> readLoop();
  asio::awaitable<void> waitForCalls();
  void apply(Actions& actions);
  void interrupt() {
    in_.cancel();
    out_.interrupt();
  }
  void send(std::string line) {
    if (line_filter_) line_filter_(line);
    out_.write(std::move(line));
  }
  void stopBeat(const std::string& key) {
    if (auto it = beats_.find(key); it != beats_.end()) {
      it->second->stop();
      beats_.erase(it);
    }
  }
  friend asio::awaitable<void> beatLoop(Session* session, std::string key,
                                        std::shared_ptr<Beat> beat);

  asio::any_io_executor ex_;
  ContextPtr ctx_;
  std::chrono::steady_clock::duration progress_interval_;
  Dispatcher dispatcher_;
  Server::LineFilter line_filter_;
  InputStream in_;
  OutputStream out_;
  std::unordered_map<std::string, ContextPtr> calls_;
  std::unordered_map<std::string, std::shared_ptr<Beat>> beats_;  // calls that report progress
  std::size_t live_ = 0;
  asio::steady_timer calls_done_;
  std::shared_ptr<Session*> self_ = std::make_shared<Session*>(this);
};

asio::awaitable<void> runCall(Session* session, StartCall call, ContextPtr ctx) {
  ErasedOutcome outcome;
  try {
    outcome = co_await call.tool->invoke(std::move(ctx), std::move(call.request));
  } catch (const std::exception& e) {
    // A handler that throws is a bug; the client still gets an answer for its call.
    outcome = ErasedOutcome{};
    outcome.error = Error(fmt::format("tool \"{}\" failed: {}", call.tool->name, e.what()));
  }
  session->finishCall(call.key, std::move(outcome));
}

// Reports a call's progress every interval until it is answered. The dispatcher decides what
// is sent (nothing once the call is answered or cancelled); this only keeps the time, on
// multiples of the interval from the start, so a slow turn of the loop does not drift.
asio::awaitable<void> beatLoop(Session* session, std::string key, std::shared_ptr<Beat> beat) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t n = 1;; ++n) {
    const auto elapsed = session->progress_interval_ * n;
    beat->timer.expires_at(start + elapsed);
    boost::system::error_code ec;
    co_await beat->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (beat->stopped) co_return;  // `session` may be gone
    Actions actions;
    const bool more = session->dispatcher_.progressBeat(key, elapsed, actions);
    session->apply(actions);
    if (!more) co_return;
  }
}

void Session::apply(Actions& actions) {
  for (auto& line : actions.send) send(std::move(line));
  for (auto& call : actions.start) {
    if (call.beat && progress_interval_ > std::chrono::steady_clock::duration::zero()) {
      auto beat = std::make_shared<Beat>(ex_);
      stopBeat(call.key);
      beats_.emplace(call.key, beat);
      asio::co_spawn(ex_, beatLoop(this, call.key, beat), asio::detached);
    }
    auto call_ctx = ctx_->child();
    calls_.emplace(call.key, call_ctx);
    ++live_;
    asio::co_spawn(ex_, runCall(this, std::move(call), std::move(call_ctx)), asio::detached);
  }
  // After the starts: a cancellation read in the same chunk as its call must find it.
  for (const auto& key : actions.cancel) {
    if (auto it = calls_.find(key); it != calls_.end()) it->second->cancel();
  }
}

asio::awaitable<void> Session::waitForCalls() {
  while (live_ > 0) {
    boost::system::error_code ec;
    co_await calls_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<void>> Session::readLoop() {
  LineFramer framer;
  Actions actions;
  auto on_line = [&](std::string_view line) { dispatcher_.handleLine(line, actions); };
  auto on_oversized = [&] { dispatcher_.handleOversized(actions); };
  Result<void> result;
  for (;;) {
    if (out_.pending() > kOutputHighWater) {
      // A client that does not read its answers gets no more of them queued.
      co_await out_.drained(kOutputHighWater / 2);
    }
    if (ctx_->cancelled()) break;
    auto chunk = co_await in_.read();
    if (ctx_->cancelled()) break;
    if (!chunk) {
      result = chunk.error().wrap("read input");
      break;
    }
    if (chunk->empty()) {
      framer.finish(on_line);
    } else {
      framer.feed(*chunk, on_line, on_oversized);
    }
    // Answers ready before the next read (calls that finish at once, errors) leave in one
    // write before it.
    out_.hold();
    apply(actions);
    out_.release();
    actions = Actions();
    if (chunk->empty()) break;
  }

  // The session is over: calls still running are cancelled, and waited for, since they use
  // what the caller owns.
  dispatcher_.endSession(actions);
  apply(actions);
  co_await waitForCalls();
  if (ctx_->cancelled()) {
    out_.abort();
    co_return Error(asio::error::operation_aborted, "context canceled");
  }
  out_.close();
  // Whatever is still queued goes out, unless the caller gives up on it.
  co_await out_.drained();
  if (ctx_->cancelled()) out_.abort();
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> Server::run(ContextPtr ctx, StdioTransport io) {
  auto ex = co_await asio::this_coro::executor;
  Session session(ex, *this, registry_, std::move(ctx), io, progress_interval_);
  co_return co_await session.run();
}

}  // namespace corvane::mcp
