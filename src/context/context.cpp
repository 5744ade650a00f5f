#include "context/context.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

Context::Context(asio::any_io_executor executor)
    : executor_(executor), waiters_(executor, asio::steady_timer::time_point::max()) {}

std::shared_ptr<Context> Context::make(asio::any_io_executor executor) {
  return std::make_shared<Context>(std::move(executor));
}

std::shared_ptr<Context> Context::child() {
  auto c = make(executor_);
  if (cancelled_) {
    c->cancel();
  } else {
    // Drop children that are gone so a long-lived parent does not grow without bound.
    std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
    children_.push_back(c);
  }
  return c;
}

void Context::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  waiters_.cancel();
  // One at a time from the list itself: ending one task may end another, which unlists its own.
  while (!aborts_.empty()) {
    Abort* a = aborts_.back();
    aborts_.pop_back();
    a->fired = true;
    a->signal.emit(asio::cancellation_type::all);
  }
  auto children = std::move(children_);
  for (auto& w : children) {
    if (auto c = w.lock()) c->cancel();
  }
  auto callbacks = std::move(callbacks_);
  for (auto& f : callbacks) f();
}

asio::awaitable<void> Context::done() {
  // Keep this scope alive while a task waits on it.
  auto self = shared_from_this();
  while (!cancelled_) {
    boost::system::error_code ec;
    co_await waiters_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Lost a race (`op || ctx->done()`): the awaiting coroutine cancelled this wait.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Context::Unlist::~Unlist() { std::erase(ctx->aborts_, abort); }

void Context::onCancel(std::function<void()> f) {
  if (cancelled_) {
    f();
    return;
  }
  callbacks_.push_back(std::move(f));
}

}  // namespace corvane
