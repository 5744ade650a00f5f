#pragma once
// Settings of a yamux client session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/yamux/frame.hpp"

namespace corvane::tunnel::yamux {

struct Config {
  // Streams opened but not yet acknowledged by the broker; a further open waits.
  std::uint32_t accept_backlog = 256;
  bool enable_keep_alive = true;
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(15);
  // Bounds the sending of one batch of frames, and the wait for a ping's answer.
  std::chrono::milliseconds connection_write_timeout = std::chrono::seconds(60);
  // Receive credit granted to the broker per stream to begin with; equal to the protocol's
  // initial window. Without `auto_tune_window` windows never grow past it.
  std::uint32_t max_stream_window_size = kInitialStreamWindow;
  // Grows a stream's receive window toward what it moves in a round trip while it keeps
  // using the whole window (see core.hpp), up to `max_tuned_stream_window` per stream and
  // `session_window_budget` over all streams (the part past `max_stream_window_size`).
  bool auto_tune_window = false;
  std::uint32_t max_tuned_stream_window = 16 * 1024 * 1024;
  std::uint64_t session_window_budget = 64 * 1024 * 1024;
  // A stream the broker has not acknowledged in this time ends the whole session.
  std::chrono::milliseconds stream_open_timeout = std::chrono::seconds(75);
  // A stream closed here whose other half is still open this long after is reset.
  std::chrono::milliseconds stream_close_timeout = std::chrono::minutes(5);
  // Diagnostic lines (why a session ended); none are written when empty.
  std::function<void(std::string_view)> log_output;
};

// Why a configuration cannot work, or nothing when it can.
std::optional<std::string> validate(const Config& config);

}  // namespace corvane::tunnel::yamux
