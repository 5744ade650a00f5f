#include "cli/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <optional>

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// Owns the signal_set. Asio puts back the default action when the last set watching a signal
// goes away; the registration is meant to hold for the whole process, so on the way out the
// signals are switched to "ignore" while this thread holds their delivery back.
class Registration {
 public:
  explicit Registration(asio::io_context& io) : set_(std::in_place, io, SIGINT, SIGTERM) {}
  ~Registration() {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    set_.reset();
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  asio::signal_set& set() { return *set_; }

 private:
  std::optional<asio::signal_set> set_;
};

}  // namespace

SignalContext signalContext(asio::io_context& io) {
  auto ctx = Context::make(io.get_executor());
  auto registration = std::make_shared<Registration>(io);
  // Only the first signal is waited for; later ones are caught by Asio and left undelivered.
  registration->set().async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx->cancel();
  });
  std::weak_ptr<Registration> weak = registration;
  ctx->onCancel([weak] {
    if (auto r = weak.lock()) r->set().cancel();
  });
  return {ctx, [ctx] { ctx->cancel(); }, registration};
}

}  // namespace corvane::cli
