// The event-stream fold and the image handling of code execution, without any I/O: every
// stream is also fed with CR LF line ends, cut in two at every offset and byte by byte, and
// must fold to the same result each way.

#include "mcp/codeexec.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace corvane::mcp {
namespace {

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
  std::string s = json::marshal(*r);
  if (!r) s += " error: " + r.error().message();
  return s;
}

std::string foldWhole(std::string_view stream) { return describe(parseSSEResult(stream)); }

std::string foldSplit(std::string_view stream, std::size_t at) {
  SseResultParser p;
  p.feed(stream.substr(0, at));
  p.feed(stream.substr(at));
  return describe(p.finish());
}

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

TEST(SseResultParser, CRLFFoldsTheSame) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldWhole(crlf(c.stream)), c.want);
  }
}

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

TEST(SseResultParser, StreamThatBreaksOff) {
  SseResultParser p;
  p.feed("event: stream\ndata: {\"text\":\"so far\"}\n\nevent: error\ndata: {\"ename\":\"E\"}\n");
  auto r = p.finish(Error("unexpected EOF"));
  // What arrived is kept, the status defaults, and the read error is passed on as it is.
  EXPECT_EQ(describe(r), R"({"status":"error","stdout":"so far","error":{"ename":"E","evalue":""}})"
                         " error: unexpected EOF");
}

TEST(SseResultParser, LongLines) {
  const std::string event = "event: stream\n";
  // A line that fits with its line feed, CR LF included.
  for (std::string_view end : {"\n", "\r\n"}) {
    std::string text(kMaxEventLine - end.size() - 17, 'x');
    std::string stream =
        event + "data: {\"text\":\"" + text + "\"}" + std::string(end) + std::string(end);
    ASSERT_EQ(stream.size() - event.size() - end.size(), kMaxEventLine);
    SseResultParser p;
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
  stream += std::string(kMaxEventLine, 'y') + "\n\nevent: stream\ndata: {\"text\":\"after\"}\n\n";
  for (std::size_t piece : {std::size_t{65536}, std::size_t{1000003}}) {
    SseResultParser p;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      p.feed(std::string_view(stream).substr(i, piece));
    }
    EXPECT_TRUE(p.failed());
    auto r = p.finish();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(StreamErrc::line_too_long));
    EXPECT_EQ(r.error().message(), "event stream: line longer than 8 MiB");
    EXPECT_EQ(r->Stdout, "before");
    EXPECT_EQ(r->Status, "incomplete");
  }
}

// ---------------------------------------------------------------------------------------------
// Images

std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::marshal(v);
}

std::string pngValue(int i) { return base64Encode("\x89PNG image " + std::to_string(i)); }

TEST(Images, AtMostEightAttachedAndTheRestNoted) {
  CodeExecResult r;
  r.Stdout = "out";
  for (int i = 1; i <= 10; ++i) {
    r.Displays.push_back(boost::json::object{
        {"data", boost::json::object{{"image/png", pngValue(i)}, {"text/plain", "fig"}}}});
  }
  auto images = extractRenderableImages(r);
  ASSERT_EQ(images.size(), 8u);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(images[i - 1], (RenderableImage{"image/png", pngValue(i)}));
    EXPECT_EQ(str(r.Displays[i - 1].at("data").at("image/png")),
              "<image/png rendered as image #" + std::to_string(i) + ">");
  }
  EXPECT_EQ(str(r.Displays[8].at("data").at("image/png")), pngValue(9));
  EXPECT_EQ(str(r.Displays[9].at("data").at("image/png")), pngValue(10));
  EXPECT_EQ(r.Stdout,
            "out\n[qo-sandbox] 8 of 10 images rendered inline; the rest are referenced in JSON "
            "but not attached as content.\n");
  EXPECT_EQ(countImageBundles(r), 10);
}

TEST(Images, ResultBundleFirstPNGThenJPEG) {
  CodeExecResult r;
  r.Result =
      boost::json::object{{"image/jpeg", base64Encode("jpeg")}, {"image/png", base64Encode("png")}};
  r.Displays.push_back(
      boost::json::object{{"data", boost::json::object{{"image/jpeg", base64Encode("d")}}}});
  auto images = extractRenderableImages(r);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], (RenderableImage{"image/png", base64Encode("png")}));
  EXPECT_EQ(images[1], (RenderableImage{"image/jpeg", base64Encode("jpeg")}));
  EXPECT_EQ(images[2], (RenderableImage{"image/jpeg", base64Encode("d")}));
  EXPECT_EQ(str(r.Result.at("image/png")), "<image/png rendered as image #1>");
  EXPECT_EQ(str(r.Result.at("image/jpeg")), "<image/jpeg rendered as image #2>");
  EXPECT_EQ(r.Stdout, "");  // all attached: no note
  // Placeholders still count as image values.
  EXPECT_EQ(countImageBundles(r), 3);

  // The JSON text escapes the placeholder's angle brackets.
  const std::string text = json::marshalIndent(r);
  EXPECT_NE(text.find(R"("image/png": "\u003cimage/png rendered as image #1\u003e")"),
            std::string::npos)
      << text;
}

TEST(Images, WhatIsNotTakenStaysAndIsCounted) {
  CodeExecResult r;
  r.Result = boost::json::object{{"image/png", "not base64!"}, {"image/jpeg", ""}};
  r.Displays = {
      boost::json::object{{"data", "not a bundle"}},
      boost::json::object{{"image/png", base64Encode("top level is not a bundle")}},
      boost::json::object{{"data", boost::json::object{{"image/png", 5}}}},
      // Line breaks inside Base64 are ignored; the image goes out without them.
      boost::json::object{{"data", boost::json::object{{"image/png", "aW1h\r\nZ2U=\n"}}}},
      // Stray bits after the last byte: the image is the decoded bytes, encoded afresh.
      boost::json::object{{"data", boost::json::object{{"image/jpeg", "Zh=="}}}},
  };
  auto images = extractRenderableImages(r);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], (RenderableImage{"image/png", base64Encode("image")}));
  EXPECT_EQ(images[1], (RenderableImage{"image/jpeg", "Zg=="}));
  EXPECT_EQ(str(r.Result.at("image/png")), "not base64!");
  EXPECT_EQ(r.Stdout,
            "\n[qo-sandbox] 2 of 3 images rendered inline; the rest are referenced in JSON but "
            "not attached as content.\n");
}

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zg=\n=", "f"},
      {"Zh==", "f"},  // stray bits are not an error
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},  // padding missing
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // nothing after the padding
      {"Zm8==", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9-", std::nullopt},  // the URL alphabet is not standard Base64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = base64Decode(c.in);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want);
  }
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
  }
}

TEST(ContextID, FormAndFreshness) {
  const std::string a = newContextID();
  const std::string b = newContextID();
  EXPECT_TRUE(std::regex_match(a, std::regex("ctx-[0-9a-f]{8}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::mcp
