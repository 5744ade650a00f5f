#pragma once
// A cancellation scope shared by the tasks of one command or one tool call. Cancelling it is
// idempotent and wakes every task waiting on it; children are cancelled with their parent.
// Everything runs on the one io_context, so no locking is needed; other threads (the stdin
// reader, signal delivery) post to the executor before touching a Context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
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

  boost::asio::any_io_executor executor() const { return executor_; }

  explicit Context(boost::asio::any_io_executor executor);

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer waiters_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::function<void()>> callbacks_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace corvane
