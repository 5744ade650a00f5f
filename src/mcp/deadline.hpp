#pragma once
// The deadline of a tool call whose work has a timeout of its own (a shell command, a code
// execution): the runtime is trusted to end the work at its timeout and answer, and is given a
// margin beyond it; past that the call's requests are cancelled (their streams reset) and the
// tool answers with an error that says so, instead of holding the client until the platform
// ends the exchange, if it ever does.

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "context/context.hpp"

namespace corvane::mcp {

// How long after the call's own timeout the runtime's answer is still waited for. The runtime
// stops the work at the timeout and then answers (the shell's last output, the kernel's
// interrupt and the stream's final events), which takes a few seconds even on a loaded sandbox
// over a slow link; an answer 15 s later than that is not coming, and the model is better told
// so than kept waiting.
inline constexpr std::chrono::seconds kToolDeadlineMargin{15};
// A timeout beyond this is taken as this: the timer's arithmetic must not overflow.
inline constexpr std::chrono::seconds kLongestToolTimeout{std::chrono::hours(24 * 30)};

class CallDeadline {
 public:
  // `timeout` is the call's own (its default when the arguments gave none). A call without a
  // scope (a test driving the tool alone) gets none and no deadline.
  CallDeadline(const ContextPtr& call, std::chrono::seconds timeout)
      : timeout_(std::clamp(timeout, std::chrono::seconds(0), kLongestToolTimeout)),
        ctx_(call ? call->child() : nullptr),
        state_(std::make_shared<State>()) {
    if (!call) return;
    state_->ctx = ctx_;
    timer_.emplace(call->executor(), timeout_ + kToolDeadlineMargin);
    timer_->async_wait([s = state_](const boost::system::error_code& ec) {
      if (ec) return;
      s->passed = true;
      if (auto c = s->ctx.lock()) c->cancel();
    });
  }
  ~CallDeadline() {
    if (timer_) timer_->cancel();
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The scope of the call's requests: cancelled with the call, or at the deadline.
  const ContextPtr& ctx() const { return ctx_; }
  bool passed() const { return state_->passed; }
  std::chrono::seconds timeout() const { return timeout_; }
  std::chrono::seconds total() const { return timeout_ + kToolDeadlineMargin; }

 private:
  struct State {
    std::weak_ptr<Context> ctx;
    bool passed = false;
  };
  std::chrono::seconds timeout_;
  ContextPtr ctx_;
  std::shared_ptr<State> state_;
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace corvane::mcp
