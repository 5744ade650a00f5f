#pragma once
// A cancellation scope shared by the tasks of one command or one tool call. Cancelling it is
// idempotent and wakes every task waiting on it; children are cancelled with their parent.
// Everything runs on the one io_context, so no locking is needed; other threads (the stdin
// reader, signal delivery) post to the executor before touching a Context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane {

class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> make(boost::asio::any_io_executor executor);

  // A child scope: cancelled when this one is, or on its own.
  std::shared_ptr<Context> child();

  void cancel();
  bool cancelled() const { return cancelled_; }

  // Completes once the scope is cancelled (at once if it already is). Race it against an
  // operation with awaitable operators: `co_await (op() || ctx->done())`.
  boost::asio::awaitable<void> done();

  // Runs `f` on cancellation (at once if already cancelled).
  void onCancel(std::function<void()> f);

  // Runs `op` as a task of its own whose pending operation this scope's cancellation aborts, and
  // gives its result; nothing when the scope is cancelled before or while it runs (what `op`
  // makes of the abort is dropped, and it is not started at all if already cancelled). It costs
  // one spawned task where `op() || done()` costs two and a group, on every call.
  template <class T>
  boost::asio::awaitable<std::optional<T>> abortable(boost::asio::awaitable<T> op);

  boost::asio::any_io_executor executor() const { return executor_; }

  explicit Context(boost::asio::any_io_executor executor);

 private:
  // The signal of one abortable() task, listed while it runs.
  struct Abort {
    boost::asio::cancellation_signal signal;
    bool fired = false;
  };
  struct Unlist {
    Context* ctx;
    Abort* abort;
    ~Unlist();
  };

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer waiters_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::function<void()>> callbacks_;
  std::vector<Abort*> aborts_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> Context::abortable(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (cancelled_) co_return std::nullopt;
  auto self = shared_from_this();
  Abort abort;
  aborts_.push_back(&abort);
  Unlist unlist{this, &abort};
  auto done = co_await asio::co_spawn(
      co_await asio::this_coro::executor, std::move(op),
      asio::bind_cancellation_slot(abort.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (abort.fired) co_return std::nullopt;
  if (std::get<0>(done)) std::rethrow_exception(std::get<0>(done));
  co_return std::optional<T>(std::move(std::get<1>(done)));
}

using ContextPtr = std::shared_ptr<Context>;

}  // namespace corvane
