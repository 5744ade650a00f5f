#include "tunnel/yamux/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cstring>
#include <limits>

namespace corvane::tunnel::yamux {
namespace {

// Ping answers and RST replies are the frames the broker can make us queue at will. A peer
// that keeps asking while never reading our answers would grow the queue without end, so
// past this many unsent replies the session is ended.
constexpr std::size_t kMaxPeerReplies = 65536;

// A broker reads a data frame whole before its reader sees any of it; frames of a quarter
// window let it start consuming, and so return credit, while the rest is still in flight.
constexpr std::size_t kMaxDataFrame = kInitialStreamWindow / 4;

// While the send window binds, data goes in whole pieces of the size a Go broker reads with
// (io.Copy's 32 KiB). The reference yamux returns credit once half a window is consumed, all of
// it at the read that crosses the half. When the bytes come in pieces of its read size, that
// read ends on the half exactly, nothing is left uncredited, and the whole window comes back
// each round trip. Slivers cut to whatever credit was left put the crossing mid-read and leave
// up to half a window uncredited: one upload stream then moves about 144 KiB per round trip
// instead of 256.
constexpr std::uint32_t kSendPiece = 32 * 1024;

// How long a sliver of window is held for credit to make a whole piece, before it is sent
// anyway (a peer may return credit only when its whole window is consumed): two round trips,
// within these bounds, or the fallback before a round trip was measured.
constexpr auto kSliverHoldMin = std::chrono::milliseconds(5);
constexpr auto kSliverHoldMax = std::chrono::milliseconds(500);
constexpr auto kSliverHoldUnmeasured = std::chrono::milliseconds(200);

constexpr std::uint64_t kMaxStreamId = std::numeric_limits<std::uint32_t>::max();

// A tuned stream that consumed nothing for this long gives its growth back to the budget; the
// check runs this often while any window is tuned.
constexpr auto kWindowIdleAfter = std::chrono::seconds(2);
constexpr auto kWindowIdleCheck = std::chrono::seconds(1);

}  // namespace

SessionCore::SessionCore(Config config, TimePoint now) : config_(std::move(config)), now_(now) {
  next_ping_ = now + config_.keep_alive_interval;
}

SessionCore::Stream* SessionCore::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const SessionCore::Stream* SessionCore::find(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// Input

void SessionCore::receive(std::span<const std::byte> in) {
  while (!in.empty() && !closed_) {
    if (payload_left_ > 0) {
      std::size_t take = std::min<std::size_t>(in.size(), payload_left_);
      Stream* s = payload_skip_ ? nullptr : find(payload_stream_);
      payload_left_ -= static_cast<std::uint32_t>(take);
      if (s && !s->reset()) deliver(*s, in.first(take));
      in = in.subspan(take);
      if (payload_left_ == 0 && !payload_skip_) {
        if (Stream* st = find(payload_stream_); st && !st->reset()) applyFlags(*st, payload_flags_);
      }
      continue;
    }
    if (hdr_have_ == 0 && in.size() >= kHeaderSize) {
      Decoded d = decode(in.first<kHeaderSize>());
      in = in.subspan(kHeaderSize);
      if (d.error) {
        fail(Errc::protocolError, std::string(describe(*d.error)));
      } else {
        handleHeader(d.header);
      }
      continue;
    }
    std::size_t take = std::min(kHeaderSize - hdr_have_, in.size());
    std::memcpy(hdr_.data() + hdr_have_, in.data(), take);
    hdr_have_ += take;
    in = in.subspan(take);
    if (hdr_have_ == kHeaderSize) {
      hdr_have_ = 0;
      Decoded d = decode(hdr_);
      if (d.error) {
        fail(Errc::protocolError, std::string(describe(*d.error)));
      } else {
        handleHeader(d.header);
      }
    }
  }
}

void SessionCore::handleHeader(const Header& h) {
  using Handler = void (SessionCore::*)(const Header&);
  static constexpr std::array<Handler, kFrameTypeCount> kHandlers = {
      &SessionCore::handleData, &SessionCore::handleWindowUpdate, &SessionCore::handlePing,
      &SessionCore::handleGoAway};
  (this->*kHandlers[static_cast<std::uint8_t>(h.type)])(h);
}

void SessionCore::unknownStream(const Header& h) {
  if (h.flags & flag::syn) {
    // We never accept streams from the broker.
    queuePeerReply(FrameType::windowUpdate, flag::rst, h.stream_id, 0);
  } else if ((h.stream_id & 1) == 0 || h.stream_id >= next_id_) {
    fail(Errc::protocolError, fmt::format("frame for unknown stream {}", h.stream_id));
  }
  // Otherwise a late frame for a stream already finished and forgotten: dropped.
}

void SessionCore::handleData(const Header& h) {
  if (h.stream_id == 0) return fail(Errc::protocolError, "data frame on stream 0");
  Stream* s = find(h.stream_id);
  bool skip = false;
  if (!s) {
    unknownStream(h);
    skip = true;
  } else if (h.flags & flag::syn) {
    return fail(Errc::protocolError, fmt::format("SYN for open stream {}", h.stream_id));
  } else if (s->reset()) {
    skip = true;  // in flight when the stream was reset
  } else if (s->finReceived() && h.length > 0) {
    return fail(Errc::protocolError, fmt::format("data after FIN on stream {}", h.stream_id));
  } else if (h.length > s->recv_window) {
    return fail(Errc::protocolError,
                fmt::format("receive window exceeded on stream {}", h.stream_id));
  }
  if (closed_) return;
  if (skip) {
    payload_left_ = h.length;
    payload_skip_ = true;
    return;
  }
  s->recv_window -= h.length;
  if (h.length == 0) {
    applyFlags(*s, h.flags);
    return;
  }
  // Data after a pause, with nothing left unread: the broker was waiting (for the answer, for
  // credit, for its source), and the pause says nothing about how fast the stream moves once
  // bytes flow, so the epoch starts here. Bytes piled up behind a slow reader do not count:
  // the buffer is not empty then.
  if (s->buffered() == 0 && (!s->last_data || now_ - *s->last_data > rtt_ / 2)) {
    s->epoch_start = now_;
    s->epoch_consumed = 0;
  }
  s->last_data = now_;
  payload_left_ = h.length;
  payload_stream_ = h.stream_id;
  payload_flags_ = h.flags;
  payload_skip_ = false;
}

void SessionCore::handleWindowUpdate(const Header& h) {
  if (h.stream_id == 0) return fail(Errc::protocolError, "window update on stream 0");
  Stream* s = find(h.stream_id);
  if (!s) return unknownStream(h);
  if (h.flags & flag::syn) {
    return fail(Errc::protocolError, fmt::format("SYN for open stream {}", h.stream_id));
  }
  if (s->reset()) return;
  if (h.length > 0) {
    std::uint64_t w = std::uint64_t{s->send_window} + h.length;
    if (w > std::numeric_limits<std::uint32_t>::max()) {
      return fail(Errc::protocolError,
                  fmt::format("send window overflow on stream {}", h.stream_id));
    }
    s->send_window = static_cast<std::uint32_t>(w);
    wake(*s);
  }
  applyFlags(*s, h.flags);
}

void SessionCore::handlePing(const Header& h) {
  if (h.flags & flag::syn) {
    queuePeerReply(FrameType::ping, flag::ack, 0, h.length);
  } else if ((h.flags & flag::ack) && ping_outstanding_ && h.length == ping_id_) {
    ping_outstanding_ = false;
    next_ping_ = ping_sent_ + config_.keep_alive_interval;
    // The least round trip seen: an answer to a keep-alive sent during bulk traffic waits
    // behind the data the broker has queued, more of it the larger the windows are, and
    // taking that in would let the windows feed their own growth.
    if (auto sample = now_ - ping_sent_; sample > Clock::duration::zero()) {
      rtt_ = rtt_ == Clock::duration::zero() ? sample : std::min(rtt_, sample);
    }
  }
}

void SessionCore::handleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::normal:
      // Streams already open go on; only new ones are refused.
      remote_go_away_ = true;
      open_slot_event_ = true;
      endIfDrained();
      return;
    case GoAwayCode::protocolError:
      return fail(Errc::remoteGoAway, "broker ended the session: protocol error");
    case GoAwayCode::internalError:
      return fail(Errc::remoteGoAway, "broker ended the session: internal error");
  }
  fail(Errc::remoteGoAway, fmt::format("broker ended the session: code {}", h.length));
}

// The flags of a frame for a stream we hold, in the order they take effect. `s` may be erased
// on return.
void SessionCore::applyFlags(Stream& s, std::uint16_t flags) {
  if (flags & flag::syn) {
    return fail(Errc::protocolError, fmt::format("SYN for open stream {}", s.id));
  }
  if (flags & flag::ack) transition(s, StreamEvent::ackReceived);
  if (flags & flag::rst) {
    transition(s, StreamEvent::rstReceived);  // may erase
    return;
  }
  if (flags & flag::fin) transition(s, StreamEvent::finReceived);
}

bool SessionCore::transition(Stream& s, StreamEvent e) {
  using enum StreamState;
  switch (e) {
    case StreamEvent::ackReceived:
      if (s.state == synSent) s.state = established;
      releaseOpenSlot(s);
      return true;

    case StreamEvent::finReceived:
      if (s.finReceived() || s.reset()) return false;
      s.state = s.state == localClose ? closed : remoteClose;
      shrinkWindow(s);
      wake(s);
      maybeErase(s);
      return true;

    case StreamEvent::close:
      if (s.finSent() || s.reset()) return false;
      s.state = s.state == remoteClose ? closed : localClose;
      queueControl(FrameType::windowUpdate, flag::fin, s.id, 0);
      wake(s);
      return true;

    case StreamEvent::rstReceived:
    case StreamEvent::reset:
      if (s.reset()) return false;
      if (e == StreamEvent::reset) {
        // A stream finished both ways has nothing left to abort.
        if (s.state == closed) return false;
        queueControl(FrameType::windowUpdate, flag::rst, s.id, 0);
        s.state = localReset;
      } else {
        // Writes after our own FIN keep failing as closed; reads fail as reset either way.
        s.state = s.finSent() ? resetClosed : reset;
      }
      releaseOpenSlot(s);
      shrinkWindow(s);
      // The ring itself stays until the handle is released: a view of it may still be written
      // out.
      s.recv.clear();
      wake(s);
      maybeErase(s);
      return true;
  }
  return false;
}

void SessionCore::releaseOpenSlot(Stream& s) {
  if (!s.awaiting_ack) return;
  s.awaiting_ack = false;
  if (awaiting_ack_ > 0) --awaiting_ack_;
  open_slot_event_ = true;
}

void SessionCore::deliver(Stream& s, std::span<const std::byte> data) {
  if (s.released) {
    // Nobody will read it; grant the credit back so the broker can finish its half.
    maybeSendWindowUpdate(s);
    return;
  }
  if (s.read_ptr && s.buffered() == 0 && s.read_filled < s.read_cap) {
    std::size_t k = std::min(data.size(), s.read_cap - s.read_filled);
    std::memcpy(s.read_ptr + s.read_filled, data.data(), k);
    s.read_filled += k;
    data = data.subspan(k);
    consumed(s, k);
  }
  if (!data.empty()) {
    if (s.buffered() + data.size() > s.window_high) {
      // The window check on the frame header keeps this from happening.
      return fail(Errc::protocolError, fmt::format("receive window exceeded on stream {}", s.id));
    }
    s.recv.push(data, s.window_high);
  }
  wake(s);
  maybeSendWindowUpdate(s);
}

// Credit goes back once a quarter window is consumed: the broker never idles waiting for it,
// and a 64 KiB step is still far from a frame per read.
void SessionCore::maybeSendWindowUpdate(Stream& s) {
  if (closed_ || s.reset() || s.finReceived()) return;
  maybeGrowWindow(s);
  std::uint32_t max = s.window;
  // The rest of a frame still arriving is held as good as the bytes already buffered: granting
  // it back would let the broker send past the window, and make the grant depend on where
  // the connection happened to split the frame.
  std::size_t held = s.buffered();
  if (payload_left_ > 0 && !payload_skip_ && payload_stream_ == s.id) held += payload_left_;
  if (held + s.recv_window >= max) return;
  auto delta = static_cast<std::uint32_t>(max - held - s.recv_window);
  if (delta < max / 4) return;
  s.recv_window += delta;
  queueControl(FrameType::windowUpdate, 0, s.id, delta);
}

void SessionCore::consumed(Stream& s, std::size_t n) {
  if (n == 0) return;
  s.epoch_consumed += n;
  s.last_consumed = now_;
}

// The test is made once per half window consumed. Half a window within a round trip means the
// stream moves at least window / (2 x round trip): the broker would soon wait for credit, so
// the window doubles. A stream held back by its reader or its source takes longer and keeps
// its window, which ends up between one and two bandwidth-delay products. An epoch runs from
// the last test, or from data that arrives after a pause to an empty buffer, so a reader that
// stalls and then catches up on what piled up is not taken for a fast one.
void SessionCore::maybeGrowWindow(Stream& s) {
  if (!config_.auto_tune_window || rtt_ <= Clock::duration::zero()) return;
  if (s.epoch_consumed < s.window / 2) return;
  const auto took = now_ - s.epoch_start;
  s.epoch_consumed = 0;
  s.epoch_start = now_;
  if (took > rtt_ || s.window >= config_.max_tuned_stream_window) return;
  // Half a window in a quarter of a round trip or less: the stream could use four times the
  // window, and quadrupling reaches a long link's bandwidth-delay product in half the trips.
  const std::uint64_t want = took <= rtt_ / 4 ? 3 * std::uint64_t{s.window} : s.window;
  const std::uint64_t grow = takeFromBudget(
      std::min<std::uint64_t>(want, config_.max_tuned_stream_window - s.window), now_);
  if (grow == 0) return;
  s.window += static_cast<std::uint32_t>(grow);
  s.window_high = std::max(s.window_high, s.window);
  learned_window_ = std::max(learned_window_, s.window);
}

// Up to `want` of the session's budget, as much as it has left; idle streams are looked for
// from `now` on once any of it is in use.
std::uint64_t SessionCore::takeFromBudget(std::uint64_t want, TimePoint now) {
  const std::uint64_t room =
      config_.session_window_budget - std::min(tuned_total_, config_.session_window_budget);
  const std::uint64_t taken = std::min(want, room);
  if (taken == 0) return 0;
  tuned_total_ += taken;
  if (next_idle_check_ == TimePoint::max()) next_idle_check_ = now + kWindowIdleCheck;
  return taken;
}

// A new stream starts with the largest window tuning has given a stream of this session, as far
// as the budget has room: the link's bandwidth-delay product is known by then, and an answer
// that fits arrives in one round trip instead of after several rounds of doubling. One that
// does not move soon gives it back like any idle stream.
std::uint32_t SessionCore::startingWindow(TimePoint now) {
  const std::uint32_t base = config_.max_stream_window_size;
  if (!config_.auto_tune_window || learned_window_ <= base) return base;
  return base + static_cast<std::uint32_t>(takeFromBudget(learned_window_ - base, now));
}

// Credit already granted stays granted (the protocol cannot take it back); only what is
// returned from here on follows the smaller window.
void SessionCore::shrinkWindow(Stream& s) {
  const std::uint32_t base = config_.max_stream_window_size;
  if (s.window <= base) return;
  tuned_total_ -= s.window - base;
  s.window = base;
  s.epoch_consumed = 0;
  s.epoch_start = now_;
}

void SessionCore::connectionFailed(const Error& why) { shutdown(why); }

// ---------------------------------------------------------------------------------------------
// Time

void SessionCore::onTimer(TimePoint now) {
  if (closed_) return;
  now_ = now;
  if (writing_ && now >= write_started_ + config_.connection_write_timeout) {
    return fail(Errc::writeTimeout, "");
  }
  if (ping_outstanding_) {
    if (now >= ping_deadline_) return fail(Errc::keepAliveTimeout, "");
  } else if (config_.enable_keep_alive && now >= next_ping_) {
    sendPing(now, config_.connection_write_timeout);
  }
  if (now >= next_idle_check_) {
    next_idle_check_ = TimePoint::max();
    for (auto& [id, s] : streams_) {
      if (s->window <= config_.max_stream_window_size) continue;
      if (now - s->last_consumed >= kWindowIdleAfter) {
        shrinkWindow(*s);
      } else {
        next_idle_check_ = now + kWindowIdleCheck;
      }
    }
  }
  if (now >= next_sliver_) {
    next_sliver_ = TimePoint::max();
    for (auto& [id, s] : streams_) {
      if (s->sliver_at == TimePoint::max()) continue;
      if (now >= s->sliver_at) {
        wake(*s);
      } else {
        next_sliver_ = std::min(next_sliver_, s->sliver_at);
      }
    }
  }
  while (!open_deadlines_.empty()) {
    auto [at, id] = open_deadlines_.front();
    const Stream* s = find(id);
    if (!s || !s->awaiting_ack) {
      open_deadlines_.pop_front();
    } else if (now >= at) {
      return fail(Errc::openTimeout, fmt::format("stream {} not acknowledged", id));
    } else {
      break;
    }
  }
  while (!close_deadlines_.empty()) {
    auto [at, id] = close_deadlines_.front();
    const Stream* s = find(id);
    if (!s || s->finReceived() || s->reset()) {
      close_deadlines_.pop_front();
    } else if (now >= at) {
      close_deadlines_.pop_front();
      resetStream(id);
    } else {
      break;
    }
  }
}

void SessionCore::probe(TimePoint now, std::chrono::nanoseconds within) {
  if (closed_) return;
  if (ping_outstanding_) {
    ping_deadline_ = std::min(ping_deadline_, now + within);
  } else {
    sendPing(now, within);
  }
}

void SessionCore::sendPing(TimePoint now, std::chrono::nanoseconds within) {
  ++ping_id_;
  ping_outstanding_ = true;
  ping_sent_ = now;
  ping_deadline_ = now + within;
  queueControl(FrameType::ping, flag::syn, 0, ping_id_);
}

TimePoint SessionCore::nextDeadline() {
  TimePoint next = TimePoint::max();
  if (closed_) return next;
  if (writing_) next = std::min(next, write_started_ + config_.connection_write_timeout);
  if (ping_outstanding_) {
    next = std::min(next, ping_deadline_);
  } else if (config_.enable_keep_alive) {
    next = std::min(next, next_ping_);
  }
  next = std::min(next, next_idle_check_);
  next = std::min(next, next_sliver_);
  while (!open_deadlines_.empty()) {
    const Stream* s = find(open_deadlines_.front().second);
    if (s && s->awaiting_ack) {
      next = std::min(next, open_deadlines_.front().first);
      break;
    }
    open_deadlines_.pop_front();
  }
  while (!close_deadlines_.empty()) {
    const Stream* s = find(close_deadlines_.front().second);
    if (s && !s->finReceived() && !s->reset()) {
      next = std::min(next, close_deadlines_.front().first);
      break;
    }
    close_deadlines_.pop_front();
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// Session

SessionCore::OpenResult SessionCore::openStream(TimePoint now) {
  OpenResult r;
  if (closed_) {
    r.error = Errc::sessionShutdown;
  } else if (remote_go_away_) {
    r.error = Errc::remoteGoAway;
  } else if (next_id_ > kMaxStreamId) {
    r.error = Errc::streamsExhausted;
  } else if (awaiting_ack_ >= config_.accept_backlog) {
    r.wait = true;
  } else {
    auto id = static_cast<StreamId>(next_id_);
    next_id_ += 2;
    auto s = std::make_unique<Stream>();
    s->id = id;
    const std::uint32_t window = startingWindow(now);
    s->recv_window = s->window = s->window_high = window;
    s->epoch_start = s->last_consumed = now;
    streams_.emplace(id, std::move(s));
    ++awaiting_ack_;
    // The SYN also grants whatever credit the stream's window adds to the initial one.
    queueControl(FrameType::windowUpdate, flag::syn, id, window - kInitialStreamWindow);
    // The window tuning needs the round trip before the stream moves much: a probe goes out
    // with the first stream, answered about when the stream's first bytes arrive.
    if (config_.auto_tune_window && rtt_ == Clock::duration::zero() && !ping_outstanding_) {
      sendPing(now, config_.connection_write_timeout);
    }
    if (config_.stream_open_timeout.count() > 0) {
      open_deadlines_.emplace_back(now + config_.stream_open_timeout, id);
    }
    r.id = id;
  }
  return r;
}

void SessionCore::close() { shutdown(Error(make_error_code(Errc::sessionShutdown))); }

void SessionCore::fail(Errc code, std::string detail) {
  auto ec = make_error_code(code);
  shutdown(detail.empty() ? Error(ec) : Error(ec, ec.message() + ": " + detail));
}

void SessionCore::shutdown(Error why) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(why);
  if (config_.log_output)
    config_.log_output("[ERR] yamux: session ended: " + close_reason_.message());
  // Frames not yet handed to the connection are dropped; a batch in flight finishes (or fails)
  // with the connection.
  for (const Segment& seg : queue_) {
    if (seg.ext) {
      if (Stream* s = find(seg.stream)) s->out_pending -= seg.len;
    }
  }
  queue_.clear();
  ctrl_.clear();
  awaiting_ack_ = 0;
  open_slot_event_ = true;
  for (auto& [id, s] : streams_) wake(*s);
}

// ---------------------------------------------------------------------------------------------
// Streams

SessionCore::IoResult SessionCore::read(StreamId id, std::span<std::byte> out) {
  IoResult r;
  Stream* s = find(id);
  if (!s) {
    r.error = closed_ ? Errc::sessionShutdown : Errc::streamClosed;
    return r;
  }
  if (s->read_ptr == out.data() && s->read_filled > 0) {
    r.n = s->read_filled;
    s->read_ptr = nullptr;
    s->read_cap = s->read_filled = 0;
    return r;
  }
  s->read_ptr = nullptr;
  s->read_cap = s->read_filled = 0;
  if (out.empty()) return r;
  if (s->resetByBroker()) {
    r.error = Errc::streamReset;
  } else if (s->state == StreamState::localReset) {
    r.error = Errc::streamClosed;
  } else if (s->buffered() > 0) {
    r.n = s->recv.take(out);
    consumed(*s, r.n);
    maybeSendWindowUpdate(*s);
  } else if (s->finReceived()) {
    r.error = boost::asio::error::eof;
  } else if (closed_) {
    r.error = Errc::sessionShutdown;
  } else {
    s->read_ptr = out.data();
    s->read_cap = out.size();
  }
  return r;
}

SessionCore::IoResult SessionCore::peek(StreamId id, std::span<const std::byte>& view) {
  IoResult r;
  view = {};
  Stream* s = find(id);
  if (!s) {
    r.error = closed_ ? Errc::sessionShutdown : Errc::streamClosed;
  } else if (s->resetByBroker()) {
    r.error = Errc::streamReset;
  } else if (s->state == StreamState::localReset) {
    r.error = Errc::streamClosed;
  } else if (s->buffered() > 0) {
    view = s->recv.peek();
    r.n = view.size();
  } else if (s->finReceived()) {
    r.error = boost::asio::error::eof;
  } else if (closed_) {
    r.error = Errc::sessionShutdown;
  }
  return r;
}

void SessionCore::consume(StreamId id, std::size_t n) {
  Stream* s = find(id);
  if (!s) return;
  // A reset already dropped what was peeked; the loan ends all the same.
  if (s->reset() || n == 0) {
    s->recv.consume(0);
    return;
  }
  n = std::min(n, s->buffered());
  s->recv.consume(n);
  consumed(*s, n);
  maybeSendWindowUpdate(*s);
}

std::size_t SessionCore::abandonRead(StreamId id) {
  Stream* s = find(id);
  if (!s) return 0;
  std::size_t n = s->read_filled;
  s->read_ptr = nullptr;
  s->read_cap = s->read_filled = 0;
  return n;
}

SessionCore::IoResult SessionCore::write(StreamId id, std::span<const std::byte> data, bool copy) {
  IoResult r;
  Stream* s = find(id);
  if (closed_) {
    r.error = Errc::sessionShutdown;
  } else if (!s || s->writesClosed()) {
    r.error = Errc::streamClosed;
  } else if (s->state == StreamState::reset) {
    r.error = Errc::streamReset;
  } else if (!data.empty() && s->send_window > 0) {
    auto n = static_cast<std::uint32_t>(std::min(data.size(), kMaxDataFrame));
    if (s->send_window < n) {
      // The window binds: whole pieces only, and a sliver only once it was held long enough.
      n = s->send_window - s->send_window % kSendPiece;
      if (n == 0 && s->sliver_at > now_) {
        holdSliver(*s);
        return r;
      }
      if (n == 0) n = s->send_window;
    }
    s->sliver_at = TimePoint::max();
    queueControl(FrameType::data, 0, id, n);
    if (copy && ctrl_.size() < kMaxCopiedOutput) {
      queueCopy(data.first(n));
    } else {
      queue_.push_back(Segment{data.data(), n, 0, id});
      s->out_pending += n;
    }
    s->send_window -= n;
    r.n = n;
  }
  return r;
}

std::uint32_t SessionCore::receiveWindow(StreamId id) const {
  const Stream* s = find(id);
  return s ? s->window : 0;
}

std::size_t SessionCore::unsentPayload(StreamId id) const {
  const Stream* s = find(id);
  return s ? s->out_pending : 0;
}

void SessionCore::closeStream(StreamId id, TimePoint now) {
  Stream* s = find(id);
  if (!s || closed_ || !transition(*s, StreamEvent::close)) return;
  if (!s->finReceived() && config_.stream_close_timeout.count() > 0) {
    close_deadlines_.emplace_back(now + config_.stream_close_timeout, id);
  }
  maybeErase(*s);
}

void SessionCore::resetStream(StreamId id) {
  Stream* s = find(id);
  if (!s || closed_) return;
  transition(*s, StreamEvent::reset);  // may erase
}

void SessionCore::release(StreamId id) {
  Stream* s = find(id);
  if (!s) return;
  s->released = true;
  s->read_ptr = nullptr;
  s->read_cap = s->read_filled = 0;
  if (!closed_ && !s->finSent() && !s->reset()) {
    resetStream(id);  // may erase
    return;
  }
  s->recv.release();
  shrinkWindow(*s);
  maybeSendWindowUpdate(*s);
  maybeErase(*s);
}

void SessionCore::holdSliver(Stream& s) {
  if (s.sliver_at != TimePoint::max()) return;
  auto hold = rtt_ > Clock::duration::zero()
                  ? std::clamp<Clock::duration>(2 * rtt_, kSliverHoldMin, kSliverHoldMax)
                  : Clock::duration(kSliverHoldUnmeasured);
  s.sliver_at = now_ + hold;
  next_sliver_ = std::min(next_sliver_, s.sliver_at);
}

void SessionCore::maybeErase(Stream& s) {
  if (!s.released || s.out_pending > 0) return;
  if (!(closed_ || s.reset() || s.state == StreamState::closed)) return;
  releaseOpenSlot(s);
  shrinkWindow(s);
  streams_.erase(s.id);
  endIfDrained();
}

// A session the broker has said goodbye to can carry nothing new: once its last stream is
// gone it ends, so that whoever watches it (the reconnect supervisor) moves to a new one
// instead of every later request failing to open a stream.
void SessionCore::endIfDrained() {
  if (remote_go_away_ && streams_.empty()) fail(Errc::remoteGoAway, "");
}

void SessionCore::wake(Stream& s) {
  if (s.released || s.wake_queued) return;
  s.wake_queued = true;
  wakeups_.push_back(s.id);
}

void SessionCore::takeWakeups(std::vector<StreamId>& out) {
  out.clear();
  out.swap(wakeups_);
  for (StreamId id : out) {
    if (Stream* s = find(id)) s->wake_queued = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Output

void SessionCore::queueControl(FrameType type, std::uint16_t flags, StreamId id,
                               std::uint32_t length) {
  std::size_t off = ctrl_.size();
  ctrl_.resize(off + kHeaderSize);
  encode(Header{kProtoVersion, type, flags, id, length},
         std::span<std::byte, kHeaderSize>(ctrl_.data() + off, kHeaderSize));
  if (!queue_.empty() && !queue_.back().ext && queue_.back().ctrl_off + queue_.back().len == off) {
    queue_.back().len += kHeaderSize;
  } else {
    queue_.push_back(Segment{nullptr, kHeaderSize, off, 0});
  }
}

void SessionCore::queueCopy(std::span<const std::byte> bytes) {
  // Always right behind a header just queued, so it joins that header's segment.
  ctrl_.insert(ctrl_.end(), bytes.begin(), bytes.end());
  queue_.back().len += bytes.size();
}

void SessionCore::queuePeerReply(FrameType type, std::uint16_t flags, StreamId id,
                                 std::uint32_t length) {
  if (++peer_replies_ > kMaxPeerReplies) {
    return fail(Errc::protocolError, "too many unanswered pings or stream requests");
  }
  queueControl(type, flags, id, length);
}

std::span<const std::span<const std::byte>> SessionCore::takeOutput(TimePoint now) {
  spans_.clear();
  if (writing_ || queue_.empty()) return {};
  ctrl_.swap(inflight_ctrl_);
  ctrl_.clear();
  queue_.swap(inflight_);
  queue_.clear();
  for (const Segment& seg : inflight_) {
    const std::byte* p = seg.ext ? seg.ext : inflight_ctrl_.data() + seg.ctrl_off;
    if (!seg.ext && !spans_.empty() && spans_.back().data() + spans_.back().size() == p) {
      spans_.back() =
          std::span<const std::byte>(spans_.back().data(), spans_.back().size() + seg.len);
    } else {
      spans_.emplace_back(p, seg.len);
    }
  }
  writing_ = true;
  write_started_ = now;
  peer_replies_ = 0;
  return spans_;
}

void SessionCore::outputDone(bool /*ok*/) {
  writing_ = false;
  for (const Segment& seg : inflight_) {
    if (!seg.ext) continue;
    if (Stream* s = find(seg.stream)) {
      s->out_pending -= seg.len;
      if (s->out_pending == 0) {
        wake(*s);
        maybeErase(*s);
      }
    }
  }
  inflight_.clear();
}

}  // namespace corvane::tunnel::yamux
