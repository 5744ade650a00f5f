// The sans-io yamux session: every transition driven by hand, no sockets.
#include "tunnel/yamux/core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace corvane::tunnel::yamux {
namespace {

using namespace std::chrono_literals;

struct Frame {
  Header h;
  std::string payload;
};

std::vector<std::byte> bytes(const Header& h, std::string_view payload = {}) {
  auto hb = encode(h);
  std::vector<std::byte> out(hb.size() + payload.size());
  std::memcpy(out.data(), hb.data(), hb.size());
  if (!payload.empty()) std::memcpy(out.data() + hb.size(), payload.data(), payload.size());
  return out;
}

Header wu(StreamId id, std::uint16_t flags, std::uint32_t delta = 0) {
  return {kProtoVersion, FrameType::windowUpdate, flags, id, delta};
}
Header data(StreamId id, std::uint32_t len, std::uint16_t flags = 0) {
  return {kProtoVersion, FrameType::data, flags, id, len};
}

// A session under test plus a broker-side view of what it sent.
class Fixture : public ::testing::Test {
 protected:
  explicit Fixture(Config cfg = Config{}) : core_(std::move(cfg), t0_) {}

  // Writes out everything queued and parses it into frames.
  std::vector<Frame> sent() {
    std::vector<Frame> frames;
    std::string wire;
    for (auto sp : core_.takeOutput(now_))
      wire.append(reinterpret_cast<const char*>(sp.data()), sp.size());
    core_.outputDone(true);
    std::size_t off = 0;
    while (off + kHeaderSize <= wire.size()) {
      auto d = decode(std::span<const std::byte, kHeaderSize>(
          reinterpret_cast<const std::byte*>(wire.data() + off), kHeaderSize));
      EXPECT_FALSE(d.error);
      off += kHeaderSize;
      Frame f{d.header, {}};
      if (d.header.type == FrameType::data) {
        f.payload = wire.substr(off, d.header.length);
        off += d.header.length;
      }
      frames.push_back(f);
    }
    EXPECT_EQ(off, wire.size());
    return frames;
  }
  void in(const Header& h, std::string_view payload = {}) {
    auto b = bytes(h, payload);
    core_.receive(b);
  }
  StreamId open() {
    auto r = core_.openStream(now_);
    EXPECT_FALSE(r.wait);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.id;
  }
  // An acknowledged stream, its SYN already written out.
  StreamId established() {
    StreamId id = open();
    sent();
    in(wu(id, flag::ack));
    return id;
  }
  std::string readAll(StreamId id, std::size_t cap = 1 << 20) {
    std::string buf(cap, '\0');
    auto r = core_.read(id, std::as_writable_bytes(std::span(buf)));
    EXPECT_FALSE(r.error) << r.error.message();
    buf.resize(r.n);
    return buf;
  }
  SessionCore::IoResult write(StreamId id, const std::string& s) {
    return core_.write(id, std::as_bytes(std::span(s)));
  }

  TimePoint t0_ = TimePoint{} + 1h;
  TimePoint now_ = t0_;
  SessionCore core_;
};

TEST(YamuxFrame, RoundTripsEveryField) {
  const Header cases[] = {
      {kProtoVersion, FrameType::data, 0, 1, 0},
      {kProtoVersion, FrameType::windowUpdate, flag::syn | flag::ack, 0x7fffffff, 262144},
      {kProtoVersion, FrameType::ping, flag::ack, 0, 0xdeadbeef},
      {kProtoVersion, FrameType::goAway, flag::fin | flag::rst, 0xffffffff, 2},
  };
  for (const Header& h : cases) {
    auto b = encode(h);
    auto d = decode(b);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.header, h);
  }
  // Big-endian layout, byte for byte.
  auto b = encode(Header{0, FrameType::windowUpdate, 0x0102, 0x03040506, 0x0708090a});
  const unsigned char want[] = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(std::memcmp(b.data(), want, 12), 0);
}

TEST(YamuxFrame, RejectsBadVersionAndType) {
  struct Case {
    unsigned char version, type;
    std::optional<DecodeError> want;
  } cases[] = {{0, 0, std::nullopt},
               {0, 3, std::nullopt},
               {1, 0, DecodeError::badVersion},
               {0xff, 0, DecodeError::badVersion},
               {0, 4, DecodeError::badType},
               {0, 0xff, DecodeError::badType}};
  for (const Case& c : cases) {
    HeaderBytes b{};
    b[0] = std::byte(c.version);
    b[1] = std::byte(c.type);
    EXPECT_EQ(decode(b).error, c.want) << int(c.version) << "/" << int(c.type);
  }
}

using YamuxCore = Fixture;

TEST_F(YamuxCore, OpensOddStreamsWithSyn) {
  EXPECT_EQ(open(), 1u);
  EXPECT_EQ(open(), 3u);
  auto f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].h, wu(1, flag::syn));
  EXPECT_EQ(f[1].h, wu(3, flag::syn));
}

TEST_F(YamuxCore, BacklogHoldsFurtherOpensUntilAckOrReset) {
  for (int i = 0; i < 256; ++i) open();
  auto r = core_.openStream(now_);
  EXPECT_TRUE(r.wait);
  core_.takeOpenSlotEvent();
  in(wu(5, flag::ack));
  EXPECT_TRUE(core_.takeOpenSlotEvent());
  EXPECT_EQ(open(), 513u);
  EXPECT_TRUE(core_.openStream(now_).wait);
  in(wu(7, flag::rst));
  EXPECT_TRUE(core_.takeOpenSlotEvent());
  EXPECT_EQ(open(), 515u);
}

TEST_F(YamuxCore, WriterStopsAtZeroWindowAndResumesOnUpdate) {
  StreamId id = established();
  std::string big(600 * 1024, 'x');
  std::size_t queued = 0;
  auto writeRest = [&] {
    auto r = core_.write(id, std::as_bytes(std::span(big)).subspan(queued));
    queued += r.n;
    return r;
  };
  auto payloads = [&] {
    std::vector<std::size_t> sizes;
    for (auto& f : sent()) sizes.push_back(f.payload.size());
    return sizes;
  };
  // A window's worth goes out, in frames of at most a quarter window, then the writer waits.
  while (writeRest().n > 0) {
  }
  EXPECT_EQ(queued, kInitialStreamWindow);
  EXPECT_EQ(payloads(), std::vector<std::size_t>(4, kInitialStreamWindow / 4));
  EXPECT_TRUE(writeRest().wait());
  std::vector<StreamId> woken;
  core_.takeWakeups(woken);

  // Credit wakes the writer. While the window binds, whole 32 KiB pieces go; a rest too small
  // for one waits for more credit, which turns it into a piece.
  in(wu(id, 0, 40000));
  core_.takeWakeups(woken);
  EXPECT_EQ(woken, std::vector<StreamId>{id});
  EXPECT_EQ(writeRest().n, 32768u);
  EXPECT_TRUE(writeRest().wait());
  in(wu(id, 0, 30000));
  EXPECT_EQ(writeRest().n, 32768u);
  EXPECT_EQ(payloads(), (std::vector<std::size_t>{32768, 32768}));

  // 4464 bytes of window left and no credit coming: the sliver goes alone once it was held
  // 200 ms (no round trip measured yet), and the writer is woken for it.
  EXPECT_TRUE(writeRest().wait());
  EXPECT_EQ(core_.nextDeadline(), now_ + 200ms);
  core_.takeWakeups(woken);
  core_.onTimer(now_ + 199ms);
  core_.takeWakeups(woken);
  EXPECT_TRUE(woken.empty());
  core_.onTimer(now_ + 200ms);
  core_.takeWakeups(woken);
  EXPECT_EQ(woken, std::vector<StreamId>{id});
  EXPECT_EQ(writeRest().n, 4464u);
  EXPECT_EQ(payloads(), std::vector<std::size_t>{4464});

  // A write smaller than a piece goes whole as soon as the window holds it, and only then.
  const std::string small(5000, 's');
  in(wu(id, 0, 4000));
  EXPECT_TRUE(write(id, small).wait());
  in(wu(id, 0, 1000));
  EXPECT_EQ(write(id, small).n, 5000u);
}

TEST_F(YamuxCore, PayloadStaysReferencedUntilWritten) {
  StreamId id = established();
  std::string msg = "hello";
  write(id, msg);
  EXPECT_EQ(core_.unsentPayload(id), 5u);
  auto spans = core_.takeOutput(now_);
  ASSERT_EQ(spans.size(), 2u);  // header, then the caller's own bytes
  EXPECT_EQ(reinterpret_cast<const char*>(spans[1].data()), msg.data());
  EXPECT_EQ(core_.unsentPayload(id), 5u);
  core_.outputDone(true);
  EXPECT_EQ(core_.unsentPayload(id), 0u);
}

TEST_F(YamuxCore, CopiedPayloadIsFreeAtOnceAndSentInOrder) {
  StreamId id = established();
  std::string a = "hello", b(kInitialStreamWindow, 'x');
  EXPECT_EQ(core_.write(id, std::as_bytes(std::span(a)), true).n, 5u);
  EXPECT_EQ(core_.unsentPayload(id), 0u);
  a = "XXXXX";  // the caller's memory is its own again
  core_.closeStream(id, now_);
  auto f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].h, data(id, 5));
  EXPECT_EQ(f[0].payload, "hello");
  EXPECT_EQ(f[1].h, wu(id, flag::fin));
  // The send window still bounds copied writes, and past kMaxCopiedOutput queued bytes a
  // write is referenced again, so the output cannot grow without bound.
  const std::size_t frame = kInitialStreamWindow / 4;
  std::vector<StreamId> ids;
  for (std::size_t i = 0; i <= kMaxCopiedOutput / frame; ++i) ids.push_back(established());
  for (StreamId other : ids) {
    EXPECT_EQ(core_.write(other, std::as_bytes(std::span(b)), true).n, frame);
    bool past_limit = other == ids.back();
    EXPECT_EQ(core_.unsentPayload(other), past_limit ? frame : 0u);
  }
}

TEST_F(YamuxCore, ReceiveWindowIsCreditedAsTheReaderConsumes) {
  StreamId id = established();
  const std::uint32_t step = kInitialStreamWindow / 4;
  in(data(id, step - 1), std::string(step - 1, 'a'));
  EXPECT_EQ(readAll(id).size(), step - 1);
  EXPECT_TRUE(sent().empty());  // below a quarter window: no update yet
  in(data(id, 1), "b");
  EXPECT_EQ(readAll(id), "b");
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h, wu(id, 0, step));
}

TEST_F(YamuxCore, DataBeyondTheGrantedWindowEndsTheSession) {
  StreamId id = established();
  in(data(id, kInitialStreamWindow), std::string(kInitialStreamWindow, 'a'));
  EXPECT_FALSE(core_.closed());
  in(data(id, 1), "x");  // nothing read, so no credit was returned
  ASSERT_TRUE(core_.closed());
  EXPECT_TRUE(core_.closeReason().is(Errc::protocolError));
  EXPECT_EQ(core_.closeReason().message(), "protocol error: receive window exceeded on stream 1");
}

TEST_F(YamuxCore, WaitingReadIsFilledDirectly) {
  StreamId id = established();
  std::string buf(10, '\0');
  auto out = std::as_writable_bytes(std::span(buf));
  EXPECT_TRUE(core_.read(id, out).wait());
  in(data(id, 4), "abcd");
  auto r = core_.read(id, out);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(buf.substr(0, 4), "abcd");
  // Given up before data came: nothing is lost, the next read sees it.
  EXPECT_TRUE(core_.read(id, out).wait());
  EXPECT_EQ(core_.abandonRead(id), 0u);
  in(data(id, 2), "ef");
  EXPECT_EQ(readAll(id), "ef");
}

// A view lends the receive buffer out in place: it must stay intact while more data lands
// behind it, across the end of the ring, and the broker only gets credit back on consume.
TEST_F(YamuxCore, PeekedBytesStayInPlaceUntilConsumed) {
  StreamId id = established();
  auto peek = [&] {
    std::span<const std::byte> v;
    auto r = core_.peek(id, v);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.n, v.size());
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  };
  const std::uint32_t quarter = kInitialStreamWindow / 4;
  std::span<const std::byte> v;
  EXPECT_TRUE(core_.peek(id, v).wait());
  in(data(id, 3 * quarter), std::string(3 * quarter, 'a'));
  core_.peek(id, v);
  const std::byte* first = v.data();
  in(data(id, quarter), std::string(quarter, 'b'));  // the window is full now
  EXPECT_EQ(peek(), std::string(3 * quarter, 'a') + std::string(quarter, 'b'));
  EXPECT_EQ(v.data(), first);
  EXPECT_TRUE(sent().empty());  // peeking returns no credit
  core_.consume(id, 3 * quarter);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h, wu(id, 0, 3 * quarter));
  // These land at the start of the ring, behind the quarter still unread at its end.
  in(data(id, 2 * quarter), std::string(quarter, 'c') + std::string(quarter, 'd'));
  EXPECT_EQ(peek(), std::string(quarter, 'b'));  // up to the end of the ring
  core_.consume(id, quarter - 1);
  EXPECT_EQ(peek(), "b");
  core_.consume(id, 1);
  EXPECT_EQ(peek(), std::string(quarter, 'c') + std::string(quarter, 'd'));
  // A copying read and a view share the same bytes.
  std::string two(2, '\0');
  EXPECT_EQ(core_.read(id, std::as_writable_bytes(std::span(two))).n, 2u);
  EXPECT_EQ(two, "cc");
  core_.consume(id, quarter - 2);
  in(data(id, 0, flag::fin));
  EXPECT_EQ(peek(), std::string(quarter, 'd'));
  core_.consume(id, quarter);
  EXPECT_EQ(core_.peek(id, v).error, boost::asio::error::eof);

  // A reset drops what was peeked; consuming it afterwards changes nothing.
  StreamId other = established();
  in(data(other, 5), "hello");
  ASSERT_EQ(core_.peek(other, v).n, 5u);
  in(wu(other, flag::rst));
  core_.consume(other, 5);
  EXPECT_EQ(core_.peek(other, v).error, make_error_code(Errc::streamReset));
  EXPECT_FALSE(core_.closed());
}

TEST_F(YamuxCore, HalfCloseBothWays) {
  StreamId id = established();
  // Ours first: FIN goes out, writes fail, reads go on until the broker's FIN.
  core_.closeStream(id, now_);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h, wu(id, flag::fin));
  EXPECT_EQ(write(id, "x").error, Errc::streamClosed);
  EXPECT_EQ(write(id, "x").error.message(), "stream closed");
  in(data(id, 3, flag::fin), "end");
  EXPECT_EQ(readAll(id), "end");
  std::string buf(4, '\0');
  EXPECT_EQ(core_.read(id, std::as_writable_bytes(std::span(buf))).error, boost::asio::error::eof);
  core_.release(id);
  EXPECT_EQ(core_.streamCount(), 0u);
  EXPECT_TRUE(sent().empty());  // a finished stream is not reset when released

  // The broker's first: reads end, writes still go.
  StreamId id2 = established();
  in(wu(id2, flag::fin));
  EXPECT_EQ(core_.read(id2, std::as_writable_bytes(std::span(buf))).error, boost::asio::error::eof);
  EXPECT_EQ(write(id2, "late").n, 4u);
}

TEST_F(YamuxCore, ResetByEitherSide) {
  StreamId id = established();
  in(data(id, 3), "abc");
  in(wu(id, flag::rst));
  std::string buf(4, '\0');
  EXPECT_EQ(core_.read(id, std::as_writable_bytes(std::span(buf))).error, Errc::streamReset);
  EXPECT_EQ(write(id, "x").error, Errc::streamReset);

  StreamId id2 = established();
  core_.resetStream(id2);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h, wu(id2, flag::rst));
  EXPECT_EQ(write(id2, "x").error, Errc::streamClosed);
  // Frames the broker sent before it saw our RST are dropped quietly.
  in(data(id2, 2), "zz");
  EXPECT_FALSE(core_.closed());
}

// What reads and writes answer once FINs and RSTs have crossed in either order; a write after
// our own FIN stays "stream closed" even when the broker resets the stream afterwards.
TEST_F(YamuxCore, StreamEndsInEveryOrder) {
  enum Step { ourFin, theirFin, ourRst, theirRst };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    boost::system::error_code read, write;
    bool rst_sent;
  };
  const boost::system::error_code eof = boost::asio::error::eof;
  const Case cases[] = {
      {"broker resets an open stream", {theirRst}, Errc::streamReset, Errc::streamReset, false},
      {"broker resets after our FIN",
       {ourFin, theirRst},
       Errc::streamReset,
       Errc::streamClosed,
       false},
      {"broker resets after both FINs",
       {ourFin, theirFin, theirRst},
       Errc::streamReset,
       Errc::streamClosed,
       false},
      {"we reset after the broker's FIN",
       {theirFin, ourRst},
       Errc::streamClosed,
       Errc::streamClosed,
       true},
      {"a stream finished both ways is not reset",
       {theirFin, ourFin, ourRst},
       eof,
       Errc::streamClosed,
       false},
  };
  for (const auto& c : cases) {
    StreamId id = established();
    sent();
    bool rst_sent = false;
    for (Step step : c.steps) {
      switch (step) {
        case ourFin:
          core_.closeStream(id, now_);
          break;
        case theirFin:
          in(wu(id, flag::fin));
          break;
        case ourRst:
          core_.resetStream(id);
          break;
        case theirRst:
          in(wu(id, flag::rst));
          break;
      }
      for (const auto& f : sent()) rst_sent = rst_sent || (f.h.flags & flag::rst);
    }
    std::string buf(4, '\0');
    EXPECT_EQ(core_.read(id, std::as_writable_bytes(std::span(buf))).error, c.read) << c.name;
    EXPECT_EQ(write(id, "x").error, c.write) << c.name;
    EXPECT_EQ(rst_sent, c.rst_sent) << c.name;
    EXPECT_FALSE(core_.closed()) << c.name;
  }
}

TEST_F(YamuxCore, ReleasingAnOpenStreamResetsItAndForgetsIt) {
  StreamId id = established();
  sent();
  core_.release(id);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h, wu(id, flag::rst));
  EXPECT_EQ(core_.streamCount(), 0u);
  in(data(id, 2, flag::fin), "zz");  // late: ignored
  EXPECT_FALSE(core_.closed());
}

TEST_F(YamuxCore, StreamsFromTheBrokerAreRefused) {
  in(wu(2, flag::syn));
  in(data(4, 3, flag::syn), "abc");
  auto f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].h, wu(2, flag::rst));
  EXPECT_EQ(f[1].h, wu(4, flag::rst));
  EXPECT_FALSE(core_.closed());
  EXPECT_EQ(core_.streamCount(), 0u);
}

TEST_F(YamuxCore, ViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<std::byte> input;
    const char* want;
  };
  auto raw = [](std::initializer_list<int> b) {
    std::vector<std::byte> v;
    for (int x : b) v.push_back(std::byte(x));
    return v;
  };
  const Case cases[] = {
      {"bad version", raw({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
       "protocol error: invalid protocol version"},
      {"unknown type", raw({0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
       "protocol error: invalid frame type"},
      {"data on stream 0", bytes(data(0, 0)), "protocol error: data frame on stream 0"},
      {"never opened", bytes(data(2, 0)), "protocol error: frame for unknown stream 2"},
      {"beyond next id", bytes(wu(99, 0, 5)), "protocol error: frame for unknown stream 99"},
      {"syn on our stream", bytes(wu(1, flag::syn)), "protocol error: SYN for open stream 1"},
      {"window overflow", bytes(wu(1, 0, 0xffffffff)),
       "protocol error: send window overflow on stream 1"},
      {"go away, protocol error", bytes(Header{0, FrameType::goAway, 0, 0, 1}),
       "remote end is not accepting connections: broker ended the session: protocol error"},
      {"go away, internal error", bytes(Header{0, FrameType::goAway, 0, 0, 2}),
       "remote end is not accepting connections: broker ended the session: internal error"},
  };
  for (const Case& c : cases) {
    SessionCore core(Config{}, t0_);
    ASSERT_EQ(core.openStream(t0_).id, 1u);
    core.receive(c.input);
    ASSERT_TRUE(core.closed()) << c.name;
    EXPECT_EQ(core.closeReason().message(), c.want) << c.name;
    EXPECT_EQ(core.openStream(t0_).error, Errc::sessionShutdown);
  }
}

TEST_F(YamuxCore, NormalGoAwayRefusesNewStreamsOnly) {
  StreamId id = established();
  in(Header{0, FrameType::goAway, 0, 0, 0});
  EXPECT_FALSE(core_.closed());
  EXPECT_EQ(core_.openStream(now_).error, Errc::remoteGoAway);
  const std::string still = "still";  // the core sends from the caller's buffer
  EXPECT_EQ(write(id, still).n, 5u);
  // Once the last stream is done the session ends, so that its watcher dials a new one.
  sent();
  core_.closeStream(id, now_);
  in(wu(id, flag::fin));
  core_.release(id);
  ASSERT_TRUE(core_.closed());
  EXPECT_TRUE(core_.closeReason().is(Errc::remoteGoAway));

  // With no stream at all it ends at once.
  SessionCore idle(Config{}, t0_);
  idle.receive(bytes(Header{0, FrameType::goAway, 0, 0, 0}));
  EXPECT_TRUE(idle.closed());
}

TEST_F(YamuxCore, PingsAreAnsweredAndAFloodIsCutOff) {
  in(Header{0, FrameType::ping, flag::syn, 0, 42});
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h, (Header{0, FrameType::ping, flag::ack, 0, 42}));
  // A broker that keeps pinging without reading our answers.
  auto one = bytes(Header{0, FrameType::ping, flag::syn, 0, 1});
  std::vector<std::byte> flood;
  for (int i = 0; i < 70000; ++i) flood.insert(flood.end(), one.begin(), one.end());
  core_.takeOutput(now_);  // a write that never completes
  core_.receive(flood);
  ASSERT_TRUE(core_.closed());
  EXPECT_TRUE(core_.closeReason().is(Errc::protocolError));
}

TEST_F(YamuxCore, KeepAlivePingsAndTimesOut) {
  EXPECT_EQ(core_.nextDeadline(), t0_ + 15s);
  core_.onTimer(t0_ + 15s);
  now_ = t0_ + 15s;
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h.type, FrameType::ping);
  EXPECT_EQ(f[0].h.flags, flag::syn);
  // Answered: the next one is due an interval after the last was sent.
  in(Header{0, FrameType::ping, flag::ack, 0, f[0].h.length});
  EXPECT_EQ(core_.nextDeadline(), t0_ + 30s);
  core_.onTimer(t0_ + 30s);
  EXPECT_EQ(core_.nextDeadline(), t0_ + 90s);
  core_.onTimer(t0_ + 90s - 1ms);
  EXPECT_FALSE(core_.closed());
  core_.onTimer(t0_ + 90s);
  ASSERT_TRUE(core_.closed());
  EXPECT_EQ(core_.closeReason().message(), "keepalive timeout");
}

// A probe after a suspected sleep: a ping at once with a short deadline, or the deadline of
// the ping already awaited brought forward; answered, keep-alive goes on as before.
TEST_F(YamuxCore, ProbeWantsAPingAnswerSoon) {
  core_.probe(t0_ + 1s, 2s);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h.type, FrameType::ping);
  EXPECT_EQ(f[0].h.flags, flag::syn);
  EXPECT_EQ(core_.nextDeadline(), t0_ + 3s);
  in(Header{0, FrameType::ping, flag::ack, 0, f[0].h.length});
  EXPECT_EQ(core_.nextDeadline(), t0_ + 16s);

  // A keep-alive ping is already out: no second ping, its deadline moves from 76s to 22s.
  core_.onTimer(t0_ + 16s);
  ASSERT_EQ(sent().size(), 1u);
  core_.probe(t0_ + 20s, 2s);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(core_.nextDeadline(), t0_ + 22s);
  core_.onTimer(t0_ + 22s);
  ASSERT_TRUE(core_.closed());
  EXPECT_TRUE(core_.closeReason().is(Errc::keepAliveTimeout));

  // Without keep-alive the probe still has its deadline.
  Config quiet;
  quiet.enable_keep_alive = false;
  SessionCore core(quiet, t0_);
  EXPECT_EQ(core.nextDeadline(), TimePoint::max());
  core.probe(t0_, 2s);
  EXPECT_EQ(core.nextDeadline(), t0_ + 2s);
  core.onTimer(t0_ + 2s);
  EXPECT_TRUE(core.closed());
}

TEST_F(YamuxCore, UnacknowledgedOpenEndsTheSession) {
  StreamId a = open();
  now_ += 10s;
  StreamId b = open();
  in(wu(a, flag::ack));
  core_.onTimer(t0_ + 75s);  // a was acknowledged
  EXPECT_FALSE(core_.closed());
  core_.onTimer(t0_ + 85s);
  ASSERT_TRUE(core_.closed());
  EXPECT_EQ(core_.closeReason().message(),
            "stream open timeout: stream " + std::to_string(b) + " not acknowledged");
}

TEST_F(YamuxCore, HalfClosedStreamIsResetAfterTheCloseTimeout) {
  StreamId id = established();
  core_.closeStream(id, now_);
  sent();
  auto resetSent = [&] {
    bool rst = false;
    for (auto& fr : sent()) rst |= fr.h == wu(id, flag::rst);
    return rst;
  };
  core_.onTimer(t0_ + 5min - 1s);
  EXPECT_FALSE(resetSent());
  core_.onTimer(t0_ + 5min);
  EXPECT_TRUE(resetSent());
  std::string buf(1, '\0');
  EXPECT_EQ(core_.read(id, std::as_writable_bytes(std::span(buf))).error, Errc::streamClosed);
}

TEST_F(YamuxCore, StalledWriteEndsTheSession) {
  StreamId id = established();
  write(id, "x");
  core_.takeOutput(now_);
  core_.onTimer(now_ + 60s);
  ASSERT_TRUE(core_.closed());
  EXPECT_EQ(core_.closeReason().message(), "connection write timeout");
  // The batch in flight still references the payload until the connection gives it back.
  EXPECT_EQ(core_.unsentPayload(id), 1u);
  core_.outputDone(false);
  EXPECT_EQ(core_.unsentPayload(id), 0u);
}

TEST_F(YamuxCore, CloseFailsEverythingButKeepsReceivedData) {
  StreamId id = established();
  StreamId id2 = established();
  in(data(id, 3), "abc");
  std::string buf(8, '\0');
  EXPECT_TRUE(core_.read(id2, std::as_writable_bytes(std::span(buf))).wait());
  core_.close();
  EXPECT_EQ(core_.closeReason().message(), "session shutdown");
  EXPECT_EQ(core_.read(id2, std::as_writable_bytes(std::span(buf))).error, Errc::sessionShutdown);
  EXPECT_EQ(readAll(id), "abc");
  EXPECT_EQ(core_.read(id, std::as_writable_bytes(std::span(buf))).error, Errc::sessionShutdown);
  EXPECT_EQ(write(id, "x").error.message(), "session shutdown");
  EXPECT_EQ(core_.openStream(now_).error.message(), "session shutdown");
  EXPECT_FALSE(core_.hasOutput());
}

// The same input split at every byte offset gives the same stream contents.
TEST_F(YamuxCore, GrindsInputAtEveryOffset) {
  std::vector<std::byte> wire;
  auto add = [&](const Header& h, std::string_view p = {}) {
    auto b = bytes(h, p);
    wire.insert(wire.end(), b.begin(), b.end());
  };
  add(wu(1, flag::ack));
  add(data(1, 5), "hello");
  add(Header{0, FrameType::ping, flag::syn, 0, 7});
  add(data(1, 6, flag::fin), " world");
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SessionCore core(Config{}, t0_);
    core.openStream(t0_);
    core.receive(std::span(wire).first(cut));
    core.receive(std::span(wire).subspan(cut));
    ASSERT_FALSE(core.closed()) << cut;
    std::string buf(64, '\0');
    auto r = core.read(1, std::as_writable_bytes(std::span(buf)));
    EXPECT_EQ(buf.substr(0, r.n), "hello world") << cut;
  }
}

// Receive-window tuning, with the clock driven by hand. The broker is played here: it sends as
// fast as its credit allows, one frame per `step` of time, and the reader takes every frame
// at once, so `step` sets the stream's rate.
class TunedCore : public Fixture {
 protected:
  static constexpr std::uint32_t kCap = 1024 * 1024;
  static Config tuned(bool on = true, std::uint64_t budget = kCap) {
    Config c;
    c.auto_tune_window = on;
    c.max_tuned_stream_window = kCap;
    c.session_window_budget = budget;
    return c;
  }
  TunedCore() : Fixture(tuned()) {}
  void restart(Config c) {
    core_ = SessionCore(std::move(c), now_);
    credit_.clear();
    ping_ = 0;
  }
  // Answers the session's last ping `rtt` after it was sent.
  void answerPing(Clock::duration rtt) {
    std::uint32_t ping = std::exchange(ping_, 0);
    for (auto& f : sent()) {
      if (f.h.type == FrameType::ping) ping = f.h.length;
      collect(f);
    }
    ASSERT_NE(ping, 0u) << "no ping sent";
    advance(rtt);
    in(Header{kProtoVersion, FrameType::ping, flag::ack, 0, ping});
  }
  void advance(Clock::duration d) {
    now_ += d;
    core_.setTime(now_);
  }
  void collect(const Frame& f) {
    if (f.h.type == FrameType::windowUpdate && !(f.h.flags & (flag::rst | flag::fin)))
      credit_[f.h.stream_id] += f.h.length;
  }
  // An acknowledged stream; a ping sent with its SYN is noted in `ping_`.
  StreamId tunedStream() {
    StreamId id = open();
    for (auto& f : sent()) {
      if (f.h.type == FrameType::ping) ping_ = f.h.length;
    }
    in(wu(id, flag::ack));
    credit_[id] = kInitialStreamWindow;
    return id;
  }
  // Moves `total` bytes broker to reader; returns the most credit the broker held at once.
  std::size_t pump(StreamId id, std::size_t total, Clock::duration step) {
    const std::string chunk(kInitialStreamWindow / 4, 'd');
    std::size_t peak = 0;
    while (total > 0) {
      for (auto& f : sent()) collect(f);
      std::size_t& credit = credit_[id];
      peak = std::max(peak, credit);
      std::size_t n = std::min({total, credit, chunk.size()});
      if (n == 0) {
        ADD_FAILURE() << "the broker ran out of credit";
        break;
      }
      advance(step);
      in(data(id, static_cast<std::uint32_t>(n)), std::string_view(chunk).substr(0, n));
      credit -= n;
      total -= n;
      EXPECT_EQ(readAll(id, n).size(), n);
    }
    for (auto& f : sent()) collect(f);
    return peak;
  }
  std::map<StreamId, std::size_t> credit_;
  std::uint32_t ping_ = 0;
};

// At RTT 50 ms, 64 KiB per step: 1 ms is 65 MB/s (the window limits it), 60 ms is 1.1 MB/s
// (well below the 2.6 MB/s that half the initial window per round trip stands for).
TEST_F(TunedCore, WindowGrowsOnlyWhileItLimitsTheStream) {
  struct Case {
    const char* name;
    bool tuning;
    bool rtt_known;
    Clock::duration step;
    std::uint32_t want;
  } cases[] = {
      {"fast stream grows to the cap", true, true, 1ms, kCap},
      {"slow stream keeps its window", true, true, 60ms, kInitialStreamWindow},
      {"no round trip measured yet", true, false, 1ms, kInitialStreamWindow},
      {"tuning switched off", false, true, 1ms, kInitialStreamWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(tuned(c.tuning));
    EXPECT_TRUE(sent().empty());
    StreamId id = tunedStream();
    // The round-trip probe goes out with the first stream, and only when tuning.
    EXPECT_EQ(ping_ != 0, c.tuning);
    if (c.tuning && c.rtt_known) answerPing(50ms);
    std::size_t peak = pump(id, 8 * kCap, c.step);
    EXPECT_EQ(core_.receiveWindow(id), c.want);
    // The broker never held more credit than the window allows.
    EXPECT_LE(peak, c.want);
    EXPECT_EQ(core_.tunedWindowTotal(), c.want - kInitialStreamWindow);
    EXPECT_FALSE(core_.closed()) << core_.closeReason().message();
  }
}

// The answer to the request may take many round trips (a sandbox starting up); the stream's
// first half window, arriving fast once it comes, still earns the first growth: fourfold when
// it came within a quarter of the round trip, twofold within one.
TEST_F(TunedCore, FirstEpochStartsWithTheFirstByte) {
  for (auto [step, want] :
       {std::pair{1ms, 4 * kInitialStreamWindow}, std::pair{20ms, 2 * kInitialStreamWindow}}) {
    SCOPED_TRACE(step.count());
    restart(tuned(true));
    StreamId id = tunedStream();
    answerPing(50ms);
    advance(400ms);
    pump(id, kInitialStreamWindow / 2, step);
    EXPECT_EQ(core_.receiveWindow(id), want);
  }
}

// Frames that pile up behind a reader that stalls, however they were spaced, are not a fast
// stream when the reader catches up: the epoch began with the first of them.
TEST_F(TunedCore, AReaderCatchingUpIsNotTakenForAFastStream) {
  StreamId id = tunedStream();
  answerPing(50ms);
  const std::string chunk(kInitialStreamWindow / 4, 'd');
  for (int i = 0; i < 4; ++i) {
    advance(30ms);
    in(data(id, static_cast<std::uint32_t>(chunk.size())), chunk);
  }
  advance(5ms);
  EXPECT_EQ(readAll(id).size(), kInitialStreamWindow);
  EXPECT_EQ(core_.receiveWindow(id), kInitialStreamWindow);
  EXPECT_FALSE(core_.closed()) << core_.closeReason().message();
}

// Once a stream was tuned, a new one starts with its window (its SYN grants it), as far as the
// budget has room, and gives it back when it stays idle: the next large answer arrives in one
// round trip, not after several rounds of growth.
TEST_F(TunedCore, NewStreamsStartWithTheWindowTheSessionLearned) {
  auto synCredit = [&](StreamId id) -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> credit;
    for (auto& f : sent()) {
      if (f.h.type == FrameType::ping) ping_ = f.h.length;
      if (f.h.type == FrameType::windowUpdate && f.h.stream_id == id && (f.h.flags & flag::syn))
        credit = f.h.length;
    }
    return credit;
  };
  restart(tuned(true, kCap + kCap / 2));  // room for 1.5 MiB of growth
  StreamId first = open();
  EXPECT_EQ(synCredit(first), 0u) << "nothing learned yet";
  StreamId a = tunedStream();
  answerPing(50ms);
  pump(a, 8 * kCap, 1ms);
  ASSERT_EQ(core_.receiveWindow(a), kCap);

  StreamId b = open();
  EXPECT_EQ(synCredit(b), kCap - kInitialStreamWindow);
  EXPECT_EQ(core_.receiveWindow(b), kCap);
  // The rest of the budget: 1.5 MiB less a's and b's 768 KiB each.
  StreamId c = open();
  EXPECT_EQ(synCredit(c), 0u);
  EXPECT_EQ(core_.tunedWindowTotal(), kCap + kCap / 2);

  // b's answer, the whole window of it, arrives at once and is read.
  in(wu(b, flag::ack));
  const std::string answer(kCap, 'x');
  for (std::size_t off = 0; off < answer.size(); off += kInitialStreamWindow / 4) {
    in(data(b, kInitialStreamWindow / 4),
       std::string_view(answer).substr(off, kInitialStreamWindow / 4));
  }
  EXPECT_EQ(readAll(b).size(), answer.size());
  EXPECT_FALSE(core_.closed()) << core_.closeReason().message();

  // Idle streams hand the learned window back.
  now_ += 3s;
  core_.onTimer(now_);
  EXPECT_EQ(core_.receiveWindow(b), kInitialStreamWindow);
  EXPECT_EQ(core_.tunedWindowTotal(), 0u);

  // Without tuning nothing is learned.
  restart(tuned(false));
  StreamId d = tunedStream();
  pump(d, 8 * kCap, 1ms);
  EXPECT_EQ(synCredit(open()), 0u);
}

TEST_F(TunedCore, RoundTripComesFromPingAnswers) {
  tunedStream();
  answerPing(40ms);
  EXPECT_EQ(core_.roundTrip(), 40ms);
  // A keep-alive answer held up behind bulk data leaves it; a quicker one lowers it.
  for (auto [took, want] : {std::pair{120ms, 40ms}, std::pair{30ms, 30ms}}) {
    core_.onTimer(now_ + 15s);
    now_ += 15s;
    answerPing(took);
    EXPECT_EQ(core_.roundTrip(), want);
  }
}

// Once a round trip is measured, a sliver of send window waits two of them for credit.
TEST_F(TunedCore, SliverIsHeldForTwoRoundTrips) {
  StreamId id = tunedStream();
  answerPing(40ms);
  const std::string window(kInitialStreamWindow, 'w');
  EXPECT_EQ(write(id, window).n, kInitialStreamWindow / 4);
  for (std::size_t off = kInitialStreamWindow / 4; off < window.size();) {
    off += core_.write(id, std::as_bytes(std::span(window)).subspan(off)).n;
  }
  in(wu(id, 0, 1000));
  EXPECT_TRUE(write(id, window).wait());
  EXPECT_EQ(core_.nextDeadline(), now_ + 80ms);
}

// Busy streams share the budget; a stream that ends or goes idle gives its growth back.
TEST_F(TunedCore, BudgetIsSharedAndGivenBack) {
  restart(tuned(true, kCap));  // 1 MiB of growth in all
  StreamId a = tunedStream(), b = tunedStream();
  answerPing(50ms);
  pump(a, 8 * kCap, 1ms);
  EXPECT_EQ(core_.receiveWindow(a), kCap);  // 768 KiB of the budget
  pump(b, 8 * kCap, 1ms);
  EXPECT_EQ(core_.receiveWindow(b), 2 * kInitialStreamWindow);  // the last 256 KiB
  EXPECT_EQ(core_.tunedWindowTotal(), kCap);

  in(data(a, 0, flag::fin));  // a's sender is done
  EXPECT_EQ(core_.receiveWindow(a), kInitialStreamWindow);
  EXPECT_EQ(core_.tunedWindowTotal(), kInitialStreamWindow);
  pump(b, 8 * kCap, 1ms);
  EXPECT_EQ(core_.receiveWindow(b), kCap);

  // b stops moving: the idle check hands its growth back, and returning credit follows the
  // smaller window from then on.
  ASSERT_LE(core_.nextDeadline(), now_ + 1s);
  core_.onTimer(now_ + 1s);
  EXPECT_EQ(core_.receiveWindow(b), kCap);  // idle for only a second
  now_ += 3s;
  core_.onTimer(now_);
  EXPECT_EQ(core_.receiveWindow(b), kInitialStreamWindow);
  EXPECT_EQ(core_.tunedWindowTotal(), 0u);
  EXPECT_GT(core_.nextDeadline(), now_ + 10s);  // nothing tuned left to watch
  pump(b, kCap, 60ms);
  EXPECT_LE(credit_[b], kInitialStreamWindow);
  EXPECT_FALSE(core_.closed()) << core_.closeReason().message();
}

}  // namespace
}  // namespace corvane::tunnel::yamux
