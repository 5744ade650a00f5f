// The event-stream reader alone: which lines make which events, whatever the line ends and
// however the bytes are cut, and the bound on one line.

#include "http/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

// Every event as "name=data", and the error finish() gave, if any.
struct Seen {
  std::vector<std::string> events;
  std::string error;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  for (const auto& e : s.events) os << "[" << e << "]";
  return os << " error: " << s.error;
}

class Recorder {
 public:
  Recorder()
      : parser_([this](std::string_view name, std::string_view data) {
          seen_.events.push_back(std::string(name) + "=" + std::string(data));
        }) {}
  EventStreamParser& parser() { return parser_; }
  Seen finish() {
    if (auto e = parser_.finish()) seen_.error = e->message();
    return std::move(seen_);
  }

 private:
  Seen seen_;
  EventStreamParser parser_;
};

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Seen readSplit(std::string_view stream, std::size_t at) {
  Recorder r;
  r.parser().feed(stream.substr(0, at));
  r.parser().feed(stream.substr(at));
  return r.finish();
}

Seen readBytewise(std::string_view stream) {
  Recorder r;
  for (char c : stream) {
    auto room = r.parser().prepare();
    room[0] = c;
    r.parser().commit(1);
  }
  return r.finish();
}

TEST(EventStreamParser, LinesMakeEvents) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty stream", "", {}},
      {"one event", "event: a\ndata: 1\n\n", {"a=1"}},
      {"data lines replace each other", "event: a\ndata: 1\ndata: 2\n\n", {"a=2"}},
      {"data before the name", "data: 1\nevent: a\n\n", {"a=1"}},
      {"an event without data", "event: a\n\nevent: b\ndata: 2\n\n", {"a=", "b=2"}},
      {"a blank line without a name keeps the data", "data: kept\n\nevent: a\n\n", {"a=kept"}},
      {"data does not outlive its event", "event: a\ndata: 1\n\nevent: b\n\n", {"a=1", "b="}},
      {"the last event needs no blank line", "event: a\ndata: 1\n", {"a=1"}},
      {"nor its last line a line end", "event: a\ndata: 1", {"a=1"}},
      {"comments, ids, retries and fields without the blank are ignored",
       ": c\nid: 7\nretry: 1\nevent:x\ndata:y\nevent: a\ndata: 1\n\n",
       {"a=1"}},
      {"a second blank is part of the value", "event:  a\ndata:  1\n\n", {" a= 1"}},
      {"a lone CR ends no line", "event: a\rdata: 1\n\n", {"a\rdata: 1="}},
      {"blank lines between events", "\n\nevent: a\n\n\n\nevent: b\n\n", {"a=", "b="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen want{c.want, ""};
    for (const std::string& stream : {c.stream, crlf(c.stream)}) {
      for (std::size_t at = 0; at <= stream.size(); ++at) {
        ASSERT_EQ(readSplit(stream, at), want) << "cut at " << at;
      }
      ASSERT_EQ(readBytewise(stream), want);
    }
  }
}

TEST(EventStreamParser, FinishStartsAFreshStream) {
  Recorder r;
  r.parser().feed("event: a\ndata: 1\n\ndata: left over\nevent: b");
  EXPECT_EQ(r.finish(), (Seen{{"a=1", "b=left over"}, ""}));
  r.parser().feed("event: c\n\n");
  EXPECT_EQ(r.finish(), (Seen{{"c="}, ""}));
}

TEST(EventStreamParser, LineBound) {
  // A line that fits with its line feed, CR LF included, is one event's data whole.
  for (std::string_view end : {"\n", "\r\n"}) {
    const std::string data(kMaxEventLine - end.size() - 6, 'x');
    const std::string stream =
        "event: a" + std::string(end) + "data: " + data + std::string(end) + std::string(end);
    std::size_t got = 0;
    EventStreamParser p([&](std::string_view, std::string_view d) { got = d.size(); });
    for (std::size_t i = 0; i < stream.size(); i += 65536) {
      p.feed(std::string_view(stream).substr(i, 65536));
    }
    EXPECT_FALSE(p.failed());
    EXPECT_FALSE(p.finish());
    EXPECT_EQ(got, data.size());
  }

  // One byte more fails the stream: nothing after it is read, and what came before still
  // goes out.
  const std::string stream = "event: a\ndata: 1\n\nevent: b\ndata: 2\n" +
                             std::string(kMaxEventLine, 'y') + "\n\nevent: c\n\n";
  Recorder r;
  r.parser().feed(stream);
  EXPECT_TRUE(r.parser().failed());
  EXPECT_TRUE(r.parser().prepare().empty());
  auto seen = r.finish();
  EXPECT_EQ(seen.events, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(seen.error, "event stream: line longer than 8 MiB");
  EventStreamParser p([](std::string_view, std::string_view) {});
  p.feed(std::string(kMaxEventLine, 'z'));
  auto e = p.finish();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(StreamErrc::line_too_long));
}

TEST(EventStreamParser, LongLinesAmongShortOnesArriveWhole) {
  // Lines past the first buffer's size, between short ones, read in pieces that cut them
  // anywhere: each event's data comes out byte for byte.
  const auto pattern = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return s;
  };
  const std::string long_a = pattern(kInitialLineBuffer + 1, 1);
  const std::string long_b = pattern(3 * kInitialLineBuffer + 17, 2);
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    stream += "event: s\ndata: short " + std::to_string(i) + "\n\n";
    want.push_back("s=short " + std::to_string(i));
    if (i == 100 || i == 300) {
      const std::string& d = i == 100 ? long_a : long_b;
      stream += "event: l\r\ndata: " + d + "\r\n\r\n";
      want.push_back("l=" + d);
    }
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{4097},
                            std::size_t{65536}, std::size_t{65537}, stream.size()}) {
    SCOPED_TRACE(piece);
    Recorder r;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      r.parser().feed(std::string_view(stream).substr(at, piece));
    }
    EXPECT_EQ(r.finish(), (Seen{want, ""}));
  }
}

}  // namespace
}  // namespace corvane::http
