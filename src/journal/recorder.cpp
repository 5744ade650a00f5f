/*
 * Builds one journal line per tool call from the server's two callbacks. started parks a partly
 * filled Entry in pending_ under the call's key; ended takes it back, completes it, encodes and
 * masks it, and hands it to the sink.
 */
#include "journal/recorder.hpp"

namespace corvane::journal {

Recorder::Recorder(Sink sink, Mask mask, Clock now, Monotonic mono)
    : sink_(std::move(sink)),
      mask_(std::move(mask)),
      now_(std::move(now)),
      mono_(std::move(mono)) {}

void Recorder::started(const mcp::CallStart& call) {
  Pending p;
  p.start = mono_();
  p.entry.time = now_();
  if (!call.client.name.empty()) {
    p.entry.client = call.client.version.empty() ? call.client.name
                                                 : call.client.name + " " + call.client.version;
  }
  p.entry.tool = std::string(call.tool);
  auto summary = summarize(call.arguments);
  p.entry.args = std::move(summary.args);
  p.entry.sandbox = std::move(summary.sandbox);
  p.entry.bytes_in = static_cast<std::int64_t>(call.bytes_in);
  pending_[call.key] = std::move(p);
}

void Recorder::ended(const mcp::CallEnd& call) {
  auto it = pending_.find(call.key);
  // An end with no matching start is ignored, so it never produces a line.
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  Entry& e = p.entry;
  switch (call.outcome) {
    case mcp::CallOutcome::ok:
      e.outcome = outcomeOf(call.output);
      break;
    case mcp::CallOutcome::error:
      // A runtime whose budget ran out may also say so as an error result.
      e.outcome = outcomeOf(call.output) == kTimedOut ? kTimedOut : kError;
      e.error = firstLine(call.error);
      break;
    case mcp::CallOutcome::cancelled:
      e.outcome = kCancelled;
      break;
  }
  // Measured on the monotonic clock, so a wall-clock change during the call does not distort the
  // duration.
  e.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(mono_() - p.start).count();
  e.bytes_out = static_cast<std::int64_t>(call.bytes_out);
  std::string line = encode(e);
  // Masking runs on the encoded text, before the line leaves for the sink.
  if (mask_) mask_(line);
  sink_(std::move(line));
}

}  // namespace corvane::journal
