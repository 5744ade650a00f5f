#pragma once
// The yamux client session as a state machine: bytes from the broker, calls from streams and
// the passing of time go in; frames to send and "this stream can make progress" events come
// out. It never touches a socket, a timer or a clock, so tests and the fuzzer drive it
// directly and the Asio shell (session.hpp) only moves bytes and wakes waiters.
//
// Receive windows (with `Config::auto_tune_window`): a stream's window starts at the
// configured size and doubles whenever the stream consumes half of it within one round trip
// (so the window, not the reader, is what limits it), until it is twice what the stream moves
// in a round trip, the per-stream cap, or the session's budget stops it. The round trip is
// measured with pings (the least one seen): one with the first stream, then the keep-alive's. A
// new stream starts with the largest window a stream of the session was tuned to, as far as
// the budget allows. A stream gives its growth back to the budget when it ends or stays idle. The
// time comes in through `setTime` (and `onTimer`); the core reads no clock.
//
// Writes are zero-copy unless asked otherwise: a data frame's payload is the caller's memory,
// referenced by the output until the shell reports it written. The caller keeps it alive until
// `unsentPayload(id)` drops to zero.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "tunnel/yamux/config.hpp"
#include "tunnel/yamux/error.hpp"
#include "tunnel/yamux/frame.hpp"
#include "tunnel/yamux/recv_ring.hpp"

namespace corvane::tunnel::yamux {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using StreamId = std::uint32_t;

// How much output copied writes may gather before later ones wait for the connection again.
inline constexpr std::size_t kMaxCopiedOutput = 256 * 1024;

class SessionCore {
 public:
  SessionCore(Config config, TimePoint now);

  // ---- Input ----
  // The time the calls that follow happen at; the shell sets it before handing in bytes or
  // reads, so the receive-window tuning can tell how fast streams consume.
  void setTime(TimePoint now) { now_ = now; }
  // Consumes all of `in`. A protocol violation ends the session (see `closed()`).
  void receive(std::span<const std::byte> in);
  // The connection failed or reached its end.
  void connectionFailed(const Error& why);
  // Runs what is due at `now` (pings, timeouts).
  void onTimer(TimePoint now);
  // When `onTimer` next has something to do.
  TimePoint nextDeadline();
  // Asks the broker to prove the connection alive within `within`: a ping goes out now, or the
  // one already awaited must come back by then. Unanswered, it ends the session with the
  // keep-alive timeout, keep-alive enabled or not.
  void probe(TimePoint now, std::chrono::nanoseconds within);

  // ---- Session ----
  struct OpenResult {
    StreamId id = 0;    // valid when neither `wait` nor `error`
    bool wait = false;  // the backlog is full: try again after `openSlotEvent`
    boost::system::error_code error;
  };
  OpenResult openStream(TimePoint now);
  // Ends the session here; every stream fails with "session shutdown".
  void close();
  bool closed() const { return closed_; }
  // Why the session ended ("session shutdown" for a local close).
  const Error& closeReason() const { return close_reason_; }
  std::size_t streamCount() const { return streams_.size(); }
  // The least round trip a ping answer took; zero before the first.
  Clock::duration roundTrip() const { return rtt_; }
  // The receive window a stream grants now, and the tuned part of all windows together.
  std::uint32_t receiveWindow(StreamId id) const;
  std::uint64_t tunedWindowTotal() const { return tuned_total_; }

  // ---- Streams ----
  struct IoResult {
    std::size_t n = 0;
    boost::system::error_code error;  // asio eof at the end of the stream
    bool wait() const { return n == 0 && !error; }
  };
  // Data already received, copied into `out`; or, when none is there, `out` becomes the place
  // arriving data goes directly (wait, then call again with the same `out`).
  IoResult read(StreamId id, std::span<std::byte> out);
  // Gives up a waiting read; returns the bytes already placed into its buffer.
  std::size_t abandonRead(StreamId id);
  // Like `read`, without copying: `view` becomes the received bytes at the front of the
  // stream, in place (`n` of them, at least one), valid until `consume` or a reset. The
  // receive window is only returned as they are consumed.
  IoResult peek(StreamId id, std::span<const std::byte>& view);
  // The first `n` bytes of the last `peek` are read.
  void consume(StreamId id, std::size_t n);
  // Queues up to `data.size()` bytes as data frames, as far as the send window allows (wait
  // when it is zero). While the window binds, only whole 32 KiB pieces go: a smaller rest of
  // window waits for credit, and goes alone after about two round trips (wait meanwhile). With
  // `copy` the payload is copied into the output instead of referenced, so the caller's memory
  // is free at once, as long as the output holds less than kMaxCopiedOutput bytes; past that it
  // is referenced as usual.
  IoResult write(StreamId id, std::span<const std::byte> data, bool copy = false);
  // Payload bytes of this stream still referenced by queued or in-flight output.
  std::size_t unsentPayload(StreamId id) const;
  // Half-close: sends FIN. Later writes fail with "stream closed".
  void closeStream(StreamId id, TimePoint now);
  // Sends RST and fails everything pending on the stream.
  void resetStream(StreamId id);
  // The stream's handle is gone: reset it unless it was closed, and forget it once finished.
  void release(StreamId id);

  // ---- Output ----
  bool hasOutput() const { return !queue_.empty() && !writing_; }
  bool writing() const { return writing_; }
  // Everything queued, as one gather list, valid until `outputDone`.
  std::span<const std::span<const std::byte>> takeOutput(TimePoint now);
  void outputDone(bool ok);

  // ---- Events for the shell ----
  // Streams that may make progress (data, window, close, reset), each listed once.
  void takeWakeups(std::vector<StreamId>& out);
  // An open that waited may now proceed or fail.
  bool takeOpenSlotEvent() { return std::exchange(open_slot_event_, false); }

 private:
  // Where a stream is in its life. The broker never opens streams, so a stream starts with
  // its SYN sent and there is no "SYN received"; every change happens in `transition`.
  enum class StreamState : std::uint8_t {
    synSent,      // opened, not yet acknowledged
    established,  // open both ways
    localClose,   // our FIN is sent: we write no more
    remoteClose,  // the broker's FIN arrived: it sends no more
    closed,       // FIN both ways
    reset,        // reset by the broker while our half was open: reads and writes fail as reset
    resetClosed,  // reset by the broker after our FIN: reads fail as reset, writes as closed
    localReset,   // reset here: reads and writes fail as closed
  };
  // What moves a stream from one state to another: a flag from the broker, or a call here.
  enum class StreamEvent : std::uint8_t { ackReceived, finReceived, rstReceived, close, reset };

  struct Stream {
    StreamId id = 0;
    StreamState state = StreamState::synSent;
    // The open holds a slot of the accept backlog until the broker acknowledges it (or the
    // stream ends). Kept apart from the state, as the reference keeps its in-flight opens: a
    // stream may be half-closed here before its ACK arrives.
    bool awaiting_ack = true;
    bool released = false;     // the handle is gone; nobody reads what arrives
    bool wake_queued = false;  // listed in `wakeups_` already
    std::uint32_t send_window = kInitialStreamWindow;
    std::uint32_t recv_window = 0;  // credit the broker still has
    // The window granted when credit is returned: the configured one, or more once tuned.
    std::uint32_t window = 0;
    // The most credit this stream ever granted: the broker may fill that much.
    std::uint32_t window_high = 0;
    // The tuning epoch: bytes consumed since it began, and when it began.
    std::uint64_t epoch_consumed = 0;
    TimePoint epoch_start{};
    TimePoint last_consumed{};
    std::optional<TimePoint> last_data;  // when the broker's last data frame began
    RecvRing recv;
    // A waiting read's buffer, filled directly as data arrives.
    std::byte* read_ptr = nullptr;
    std::size_t read_cap = 0;
    std::size_t read_filled = 0;
    std::size_t out_pending = 0;
    // A write waits for a sliver of send window to become a whole piece until this time.
    TimePoint sliver_at = TimePoint::max();

    bool reset() const {
      return state == StreamState::reset || state == StreamState::resetClosed ||
             state == StreamState::localReset;
    }
    bool finSent() const {
      return state == StreamState::localClose || state == StreamState::closed;
    }
    bool finReceived() const {
      return state == StreamState::remoteClose || state == StreamState::closed;
    }
    bool resetByBroker() const {
      return state == StreamState::reset || state == StreamState::resetClosed;
    }
    // Writes fail as "stream closed" (rather than as reset) once we closed or reset our half.
    bool writesClosed() const {
      return finSent() || state == StreamState::resetClosed || state == StreamState::localReset;
    }
    std::size_t buffered() const { return recv.size(); }
  };
  struct Segment {
    const std::byte* ext = nullptr;  // payload, or nullptr for bytes of the control buffer
    std::size_t len = 0;
    std::size_t ctrl_off = 0;
    StreamId stream = 0;
  };

  Stream* find(StreamId id);
  const Stream* find(StreamId id) const;
  void handleHeader(const Header& h);
  void handleData(const Header& h);
  void handleWindowUpdate(const Header& h);
  void handlePing(const Header& h);
  // Queues a ping that must be answered by `now + within`.
  void sendPing(TimePoint now, std::chrono::nanoseconds within);
  void handleGoAway(const Header& h);
  // The frame names no stream we hold: answer a SYN with RST, ignore late frames for streams
  // already forgotten, and treat anything else as a violation. True when the frame is done.
  void unknownStream(const Header& h);
  void applyFlags(Stream& s, std::uint16_t flags);
  // Every stream state change, from the broker's flags and from calls here alike, with what
  // it sets off (the FIN or RST a local change sends, wake-ups, the backlog slot). False when
  // the event changes nothing in the current state. `s` may be erased on return, except after
  // `close`, which leaves the caller to finish.
  bool transition(Stream& s, StreamEvent e);
  // The open no longer holds a slot of the accept backlog.
  void releaseOpenSlot(Stream& s);
  void deliver(Stream& s, std::span<const std::byte> data);
  void maybeSendWindowUpdate(Stream& s);
  // `n` bytes of the stream were handed to its reader.
  void consumed(Stream& s, std::size_t n);
  // Doubles the stream's window when it consumed half of it within a round trip.
  void maybeGrowWindow(Stream& s);
  // The stream's window falls back to the configured size; the budget gets the rest back.
  void shrinkWindow(Stream& s);
  // The window a stream opened at `now` starts with, taken from the budget.
  std::uint32_t startingWindow(TimePoint now);
  // Takes up to `want` from the session's window budget; returns what it took.
  std::uint64_t takeFromBudget(std::uint64_t want, TimePoint now);
  // A write found only a sliver of send window: it waits for more credit, for a while.
  void holdSliver(Stream& s);
  void maybeErase(Stream& s);
  void endIfDrained();
  void wake(Stream& s);
  void queueControl(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length);
  // Appends bytes to the control buffer, right behind what was queued last.
  void queueCopy(std::span<const std::byte> bytes);
  void queuePeerReply(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length);
  void fail(Errc code, std::string detail);
  void shutdown(Error why);

  Config config_;
  std::unordered_map<StreamId, std::unique_ptr<Stream>> streams_;
  std::uint64_t next_id_ = 1;
  std::uint32_t awaiting_ack_ = 0;
  bool remote_go_away_ = false;
  bool closed_ = false;
  Error close_reason_;

  // Input parsing: a header being assembled, or the rest of a data frame's payload.
  HeaderBytes hdr_{};
  std::size_t hdr_have_ = 0;
  std::uint32_t payload_left_ = 0;
  StreamId payload_stream_ = 0;
  std::uint16_t payload_flags_ = 0;
  bool payload_skip_ = false;

  // Output: frames queued since the last take, and the batch being written.
  std::vector<std::byte> ctrl_, inflight_ctrl_;
  std::vector<Segment> queue_, inflight_;
  std::vector<std::span<const std::byte>> spans_;
  bool writing_ = false;
  TimePoint write_started_{};
  std::size_t peer_replies_ = 0;

  // Keep-alive.
  TimePoint next_ping_{};
  bool ping_outstanding_ = false;
  std::uint32_t ping_id_ = 0;
  TimePoint ping_sent_{};
  TimePoint ping_deadline_{};

  // Receive-window tuning.
  TimePoint now_{};
  Clock::duration rtt_{};
  std::uint64_t tuned_total_ = 0;  // sum over streams of window - max_stream_window_size
  // The largest window tuning gave a stream of this session: where new streams start.
  std::uint32_t learned_window_ = 0;
  TimePoint next_idle_check_ = TimePoint::max();
  // The earliest time a held sliver may go.
  TimePoint next_sliver_ = TimePoint::max();

  std::deque<std::pair<TimePoint, StreamId>> open_deadlines_;
  std::deque<std::pair<TimePoint, StreamId>> close_deadlines_;

  std::vector<StreamId> wakeups_;
  bool open_slot_event_ = false;
};

}  // namespace corvane::tunnel::yamux
