#pragma once
// The cancellation scope of the long-running commands (`stdio`, `forward`): the first SIGINT
// or SIGTERM cancels it, and from then on those signals no longer end the process, so a second
// Ctrl-C cannot cut a clean shutdown short. The command ends by reacting to the cancelled
// context.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "context/context.hpp"

namespace corvane::cli {

struct SignalContext {
  ContextPtr ctx;
  // Cancels the context, like a signal would. Also ends the wait for a signal, so that
  // io_context::run() can return once the command's own work is done: every way out of a
  // command must cancel.
  std::function<void()> cancel;
  // Keeps the registration. Dropping it leaves SIGINT and SIGTERM ignored rather than
  // restoring their default action, so a late signal still cannot kill the process. It must
  // be dropped before the io_context it was made with.
  std::shared_ptr<void> registration;
};

SignalContext signalContext(boost::asio::io_context& io);

}  // namespace corvane::cli
