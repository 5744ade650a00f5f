/*
 * Checks a yamux Config for settings a session cannot run with, returning the first problem found
 * as a message, or nothing when every check passes.
 */
#include "tunnel/yamux/config.hpp"

namespace corvane::tunnel::yamux {

std::optional<std::string> validate(const Config& config) {
  if (config.accept_backlog == 0) return "backlog must be positive";
  if (config.enable_keep_alive && config.keep_alive_interval.count() <= 0) {
    return "keep-alive interval must be positive";
  }
  if (config.connection_write_timeout.count() <= 0) return "write timeout must be positive";
  // A new stream's SYN grants its window minus the initial window, so the window may not start
  // below the initial one.
  if (config.max_stream_window_size < kInitialStreamWindow) {
    return "max stream window must be at least the initial window";
  }
  if (config.auto_tune_window && config.max_tuned_stream_window < config.max_stream_window_size) {
    return "tuned stream window must be at least the max stream window";
  }
  return std::nullopt;
}

}  // namespace corvane::tunnel::yamux
