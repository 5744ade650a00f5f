// The code-execution event-stream fold, without any I/O: every stream is also fed with CR LF
// line ends, cut in two at every offset and byte by byte, and must fold to the same result
// each way.

#include "platform/codeexec.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace corvane::platform {
namespace {

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb". A CR that is already in the text stays as
// it is, which keeps the lone-CR case meaningful.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The fold's outcome as comparable text.
std::string describe(const Reply<CodeExecResult>& r) {
  // The value is read even when the reply carries an error, because a failed fold still keeps its
  // partial result. The break-off and bounds tests depend on that.
  std::string s = json::marshal(*r);
  if (!r) s += " error: " + r.error().message();
  return s;
}

std::string foldWhole(std::string_view stream) { return describe(parseSSEResult(stream)); }

// The cut position may be 0 or the stream's full size, so one of the two feeds can be empty and
// must change nothing.
std::string foldSplit(std::string_view stream, std::size_t at) {
  SseResultParser p;
  p.feed(stream.substr(0, at));
  p.feed(stream.substr(at));
  return describe(p.finish());
}

// Drives the parser through its buffer interface rather than feed: one byte is written into the
// room that prepare returns and then committed. Every line end and every payload is therefore
// split at each possible byte.
std::string foldBytewise(std::string_view stream) {
  SseResultParser p;
  for (char c : stream) {
    auto room = p.prepare();
    room[0] = c;
    p.commit(1);
  }
  return describe(p.finish());
}

struct Case {
  const char* name;
  std::string stream;
  std::string want;
};

// Each expected value is the marshalled result. A status of "incomplete" shows the default when no
// reply event set one, and fields left unset do not appear at all.
const Case kCases[] = {
    {"empty stream", "", R"({"status":"incomplete"})"},
    {"two data lines: only the second applies",
     "event: stream\ndata: {\"text\":\"first\"}\ndata: {\"text\":\"second\"}\n\n",
     R"({"status":"incomplete","stdout":"second"})"},
    {"data before event", "data: {\"status\":\"ok\"}\nevent: reply\n\n", R"({"status":"ok"})"},
    {"a blank line without a name keeps the data for the next event",
     "data: {\"text\":\"kept\"}\n\nevent: stream\n\n",
     R"({"status":"incomplete","stdout":"kept"})"},
    {"last event without a blank line", "event: reply\ndata: {\"status\":\"ok\"}\n",
     R"({"status":"ok"})"},
    {"last line without a line feed", "event: reply\ndata: {\"status\":\"ok\"}",
     R"({"status":"ok"})"},
    {"an error without a reply",
     "event: error\ndata: {\"ename\":\"ZeroDivisionError\","
     "\"evalue\":\"division by zero\",\"traceback\":[\"t1\",\"t2\"]}\n\n",
     R"({"status":"error","error":{"ename":"ZeroDivisionError","evalue":"division by zero",)"
     R"("traceback":["t1","t2"]}})"},
    {"an error, then an ok reply",
     "event: error\ndata: {\"ename\":\"E\",\"evalue\":\"v\"}\n\n"
     "event: reply\ndata: {\"status\":\"ok\"}\n\n",
     R"({"status":"ok","error":{"ename":"E","evalue":"v"}})"},
    {"a reply with an empty status still sets it, then it defaults",
     "event: reply\ndata: {\"status\":\"\"}\n\n", R"({"status":"incomplete"})"},
    {"a reply without a count keeps the result's",
     "event: result\ndata: {\"data\":{\"text/plain\":\"4\"},\"execution_count\":7}\n\n"
     "event: reply\ndata: {\"status\":\"ok\",\"execution_count\":0}\n\n",
     R"({"status":"ok","execution_count":7,"result":{"text/plain":"4"}})"},
    {"a reply's count wins over an earlier one",
     "event: result\ndata: {\"execution_count\":7}\n\n"
     "event: reply\ndata: {\"status\":\"ok\",\"execution_count\":8}\n\n",
     R"({"status":"ok","execution_count":8})"},
    {"stdout and stderr apart; other names are stdout",
     "event: stream\ndata: {\"name\":\"stdout\",\"text\":\"a\"}\n\n"
     "event: stream\ndata: {\"name\":\"stderr\",\"text\":\"E1\"}\n\n"
     "event: stream\ndata: {\"name\":\"other\",\"text\":\"b\"}\n\n"
     "event: stream\ndata: {\"text\":\"c\"}\n\n"
     "event: stream\ndata: {\"name\":\"STDERR\",\"text\":\"d\"}\n\n"
     "event: stream\ndata: {\"NAME\":\"stderr\",\"Text\":\"E2\"}\n\n",
     R"({"status":"incomplete","stdout":"abcd","stderr":"E1E2"})"},
    {"ignored lines",
     ": a comment\nid: 7\nretry: 100\nevent:stream\ndata:{\"text\":\"no blank\"}\n"
     "event: stream\ndata: {\"text\":\"yes\"}\nevent:reply\n\n",
     R"({"status":"incomplete","stdout":"yes"})"},
    {"two blanks after the colon make another name", "event:  stream\ndata: {\"text\":\"x\"}\n\n",
     R"({"status":"incomplete"})"},
    {"malformed and unknown events are skipped",
     "event: stream\ndata: {\"text\":\n\n"
     "event: stream\ndata: {\"name\":1,\"text\":\"x\"}\n\n"
     "event: result\ndata: {\"data\":\"not a bundle\",\"execution_count\":3}\n\n"
     "event: reply\ndata: {\"status\":\"ok\",\"execution_count\":1.5}\n\n"
     "event: progress\ndata: {\"status\":\"ok\"}\n\n"
     "event: done\ndata: []\n\n"
     "event: stream\ndata: {\"text\":\"ok\"}\n\n",
     R"({"status":"incomplete","stdout":"ok"})"},
    {"the stream goes on after done",
     "event: done\ndata: {\"dropped\":3}\n\nevent: reply\ndata: {\"status\":\"ok\"}\n\n",
     R"({"status":"ok","dropped":3})"},
    {"displays whole, in order; a null display shows nothing",
     "event: display\ndata: {\"data\":{\"text/html\":\"<b>\"},\"metadata\":{}}\n\n"
     "event: display\ndata: null\n\n"
     "event: display\ndata: {\"z\":1}\n\n",
     R"({"status":"incomplete","displays":[{"data":{"text/html":"\u003cb\u003e"},"metadata":{}},)"
     R"({"z":1}]})"},
    {"the last result wins, and one without data clears it",
     "event: result\ndata: {\"data\":{\"text/plain\":\"1\"}}\n\n"
     "event: result\ndata: {\"execution_count\":2}\n\n",
     R"({"status":"incomplete","execution_count":2})"},
    {"payload keys without regard to case",
     "event: result\ndata: {\"Data\":{\"text/plain\":\"1\"},\"EXECUTION_COUNT\":4}\n\n"
     "event: done\ndata: {\"Dropped\":2}\n\n",
     R"({"status":"incomplete","execution_count":4,"result":{"text/plain":"1"},"dropped":2})"},
    {"a lone CR ends no line", "event: reply\rdata: {\"status\":\"ok\"}\n\n",
     R"({"status":"incomplete"})"},
};

TEST(SseResultParser, Folds) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldWhole(c.stream), c.want);
  }
}

// The same cases with CR LF line ends must give the very same results.
TEST(SseResultParser, CRLFFoldsTheSame) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldWhole(crlf(c.stream)), c.want);
  }
}

// Each cut from 0 to the full length is tried on both the LF and the CR LF form, plus a
// byte-by-byte feed. ASSERT stops the test at the first cut that differs.
TEST(SseResultParser, GrindEverySplit) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& stream : {c.stream, crlf(c.stream)}) {
      for (std::size_t at = 0; at <= stream.size(); ++at) {
        ASSERT_EQ(foldSplit(stream, at), c.want) << "cut at " << at;
      }
      ASSERT_EQ(foldBytewise(stream), c.want);
    }
  }
}

// Output events are read without building their payload where they have the usual shape; any
// other payload goes the general way. Both ways must leave the same result, and the quick way
// must take back what it wrote when it gives up half-way.
TEST(SseResultParser, OutputPayloadsReadQuicklyFoldAsParsed) {
  // 5000 copies of a 10-character JSON-escaped piece give 50000 characters of escaped text, long
  // enough to test the quick way on a large value.
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 5000; ++i) t += "ab\\n\\u00e9";
    return t;
  }();
  struct Payload {
    std::string data;
    bool quick;  // whether the quick way takes it
  };
  // Payloads the quick way takes cover key order, null values, keys in any case, an escaped key,
  // nested values it skips over, blanks, invalid bytes and long text. Those it rejects cover
  // fractions, numbers out of range, repeated keys (also in another case), trailing junk, an
  // unfinished object, a text that is not a string, and payloads that are not objects.
  const Payload payloads[] = {
      {R"({"name":"stdout","text":"a\nb"})", true},
      {R"({"text":"text first","name":"stderr"})", true},
      {R"({"name":"stderr","text":"e\u00e9\ud83d\ude00\"\\"})", true},
      {R"({"name":null,"text":"null name"})", true},
      {R"({"name":"stderr","text":null})", true},
      {R"({})", true},
      {R"({"NAME":"stderr","Text":"any case"})", true},
      {R"({"te\u0078t":"escaped key"})", true},
      {R"({"meta":{"a":[1,2,{"b":null}],"c":true,"d":-5},"text":"nested","e":"s"})", true},
      {" { \"name\" : \"stderr\" , \"text\" : \"spaced\" } ", true},
      {"{\"text\":\"bad \xff\xfe bytes\"}", true},
      {R"({"name":"stderr","text":")" + long_text + R"("})", true},
      {R"({"text":")" + long_text + R"(","name":"stderr"})", true},
      {R"({"x":1.5,"text":"fraction"})", false},
      {R"({"x":1e400,"text":"too large"})", false},
      {R"({"x":123456789012345678901234567890,"text":"large integer"})", false},
      {R"({"text":"a","text":"b"})", false},
      {R"({"text":"a","TEXT":"b"})", false},
      {R"({"name":"stderr","text":"then a name again","name":"stdout"})", false},
      {R"({"name":"stderr","text":"then a fraction","n":0.5})", false},
      {R"({"name":"stderr","text":"then junk"} x)", false},
      {R"({"name":"stderr","text":"unfinished")", false},
      {R"({"text":5})", false},
      {R"({"text":{"a":"b"}})", false},
      {R"({"text":["a"]})", false},
      {R"({"name":true,"text":"x"})", false},
      {R"("text")", false},
      {R"(["text"])", false},
      {"null", false},
      {"7", false},
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.data.substr(0, 80));
    // Both results start with text already present, so the test shows that output is appended
    // rather than replaced.
    CodeExecResult want;
    want.Stdout = "out:";
    want.Stderr = "err:";
    CodeExecResult got = want;
    detail::applyStreamFully(want, p.data);
    const bool quick = detail::applyStreamQuickly(got, p.data);
    EXPECT_EQ(quick, p.quick);
    // A payload the quick way rejects must leave the output exactly as it was, even after it had
    // begun writing. Only then does the full way run on the same result.
    if (!quick) {
      EXPECT_EQ(got.Stdout, "out:");
      EXPECT_EQ(got.Stderr, "err:");
      detail::applyStreamFully(got, p.data);
    }
    EXPECT_EQ(got.Stdout, want.Stdout);
    EXPECT_EQ(got.Stderr, want.Stderr);
  }
}

TEST(SseResultParser, StreamThatBreaksOff) {
  SseResultParser p;
  p.feed("event: stream\ndata: {\"text\":\"so far\"}\n\nevent: error\ndata: {\"ename\":\"E\"}\n");
  // The last event has no blank line, yet the error event is still applied, and evalue defaults to
  // empty text.
  auto r = p.finish(Error("unexpected EOF"));
  // What arrived is kept, the status defaults, and the read error is passed on as it is.
  EXPECT_EQ(describe(r), R"({"status":"error","stdout":"so far","error":{"ename":"E","evalue":""}})"
                         " error: unexpected EOF");
}

TEST(SseResultParser, LongLines) {
  const std::string event = "event: stream\n";
  // A line that fits with its line feed, CR LF included.
  for (std::string_view end : {"\n", "\r\n"}) {
    // The 17 bytes are `data: {"text":"` (15) and the closing `"}` (2). With the line end added,
    // the data line is exactly kMaxEventLine bytes, as the next assert checks, so the bound counts
    // the CR and LF too.
    std::string text(http::kMaxEventLine - end.size() - 17, 'x');
    std::string stream =
        event + "data: {\"text\":\"" + text + "\"}" + std::string(end) + std::string(end);
    ASSERT_EQ(stream.size() - event.size() - end.size(), http::kMaxEventLine);
    SseResultParser p;
    // Feeding in 64 KiB pieces means the long line reaches the parser across many feeds.
    for (std::size_t i = 0; i < stream.size(); i += 65536) {
      p.feed(std::string_view(stream).substr(i, 65536));
    }
    auto r = p.finish();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Stdout.size(), text.size());
  }

  // One byte more does not fit: the fold stops with an error, and what came before the long
  // line still goes through the last dispatch and the defaults.
  std::string stream = "event: stream\ndata: {\"text\":\"before\"}\n\nevent: reply\n";
  // kMaxEventLine bytes of text plus the LF makes this line one byte longer than the bound.
  stream +=
      std::string(http::kMaxEventLine, 'y') + "\n\nevent: stream\ndata: {\"text\":\"after\"}\n\n";
  // A second piece size that is not a power of two cuts the long line at other places.
  for (std::size_t piece : {std::size_t{65536}, std::size_t{1000003}}) {
    SseResultParser p;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      p.feed(std::string_view(stream).substr(i, piece));
    }
    // The parser reports failure before finish is called, so a reader can stop at once.
    EXPECT_TRUE(p.failed());
    auto r = p.finish();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(http::StreamErrc::line_too_long));
    EXPECT_EQ(r.error().message(), "event stream: line longer than 8 MiB");
    // The event after the long line is never applied. The pending "event: reply" had no data, so
    // the status takes its default.
    EXPECT_EQ(r->Stdout, "before");
    EXPECT_EQ(r->Status, "incomplete");
  }
}

// The stream's own bounds: what came before the bound is kept, nothing after it is applied,
// and the parser says so at once, so the caller stops reading.
TEST(SseResultParser, Bounds) {
  const std::string output =
      "event: stream\ndata: {\"text\":\"" + std::string(4000, 'o') + "\"}\n\n";
  const std::string display = "event: display\ndata: {\"n\":1}\n\n";
  const std::string reply = "event: reply\ndata: {\"status\":\"ok\"}\n\n";
  struct Case {
    const char* name;
    std::string once;  // repeated until the parser fails
    ExecErrc want;
    std::size_t want_stdout;
    std::size_t want_displays;
  };
  // The number of whole output events that fit in kMaxExecStream. Only these are expected in
  // stdout; the event that crosses the bound adds nothing.
  const std::size_t outputs = kMaxExecStream / output.size();
  const Case cases[] = {
      {"output past the stream bound", output, ExecErrc::stream_too_large, outputs * 4000, 0},
      {"one display too many", display, ExecErrc::too_many_displays, 0, kMaxDisplays},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseResultParser p;
    std::size_t fed = 0;
    // Feeding stops once the parser fails. The cap of twice the bound ends the loop if it never
    // fails.
    while (!p.failed() && fed <= 2 * kMaxExecStream) {
      p.feed(c.once);
      fed += c.once.size();
    }
    EXPECT_TRUE(p.failed());
    p.feed(reply);  // ignored: nothing is taken after the bound
    auto r = p.finish();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
    EXPECT_EQ(r->Stdout.size(), c.want_stdout);
    EXPECT_EQ(r->Displays.size(), c.want_displays);
    EXPECT_EQ(r->Status, "incomplete");
  }
  // Exactly at the bounds is fine.
  SseResultParser p;
  // kMaxDisplays displays and a reply are followed by comment lines that pad the stream to exactly
  // kMaxExecStream bytes.
  std::string stream;
  for (std::size_t i = 0; i < kMaxDisplays; ++i) stream += display;
  stream += reply;
  while (stream.size() < kMaxExecStream) {  // comment lines of at most 1 MiB fill the rest
    // Each comment line is ':' plus room-2 'c' characters plus LF, so it is exactly room bytes
    // long. Keeping room at or below 1 MiB keeps each line within the line bound.
    const std::size_t room = std::min<std::size_t>(kMaxExecStream - stream.size(), 1 << 20);
    stream.push_back(':');
    stream.append(room - 2, 'c');
    stream.push_back('\n');
  }
  ASSERT_EQ(stream.size(), kMaxExecStream);
  p.feed(stream);
  auto r = p.finish();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Displays.size(), kMaxDisplays);
  EXPECT_EQ(r->Status, "ok");
  // The error texts state the bounds, 16 MiB for the stream and 100 displays.
  EXPECT_EQ(Error(ExecErrc::stream_too_large).message(), "event stream: longer than 16 MiB");
  EXPECT_EQ(Error(ExecErrc::too_many_displays).message(), "event stream: more than 100 displays");
}

}  // namespace
}  // namespace corvane::platform
