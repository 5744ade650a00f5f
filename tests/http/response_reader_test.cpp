#include "http/response_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

using namespace std::string_literals;

// Everything a reader reported for one input, as text, so that two runs can be compared
// whole: the head, the body (pieces joined, since splits move their borders), the trailers,
// whether the message ended, the bytes left to the caller, and the error if any.
struct Transcript {
  std::string head;
  std::string body;
  std::string trailers;
  bool ended = false;
  std::string leftover;
  std::string error;

  bool operator==(const Transcript&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Transcript& t) {
  return os << "{head=" << t.head << " body=" << t.body << " trailers=" << t.trailers
            << " ended=" << t.ended << " leftover=" << t.leftover << " error=" << t.error << "}";
}

std::string describe(const Headers& h) {
  std::string out;
  for (const auto& f : h.fields()) out += f.name + "(" + f.raw_name + ")=" + f.value + ";";
  return out;
}

std::string describe(const ResponseReader& r) {
  const auto& h = r.head();
  return fmt::format("HTTP/{}.{} {} [{}] {} {}", h.version_major, h.version_minor, h.status_code,
                     h.status, h.reason ? "reason=" + *h.reason : "no-reason", describe(h.headers));
}

// Feeds `input` in the pieces that the split offsets cut it into, then tells the reader the
// stream ended.
Transcript read(std::string_view input, std::vector<std::size_t> splits,
                std::string_view method = "GET", ResponseLimits limits = {}) {
  ResponseReader reader(method, limits);
  Transcript t;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  splits.push_back(input.size());
  for (std::size_t to : splits) {
    pieces.push_back(input.substr(from, to - from));
    from = to;
  }
  auto drain = [&](std::span<const char> in) {
    while (true) {
      auto ev = reader.next(in);
      if (!ev) {
        t.error = ev.error().message();
        return false;
      }
      if (!*ev) {
        if (reader.done()) t.leftover.append(in.data(), in.size());
        return true;
      }
      switch ((*ev)->kind) {
        case ResponseReader::Event::Kind::head:
          t.head = describe(reader);
          break;
        case ResponseReader::Event::Kind::body:
          t.body.append((*ev)->data.data(), (*ev)->data.size());
          break;
        case ResponseReader::Event::Kind::trailers:
          t.trailers = describe(reader.trailers());
          break;
        case ResponseReader::Event::Kind::end:
          t.ended = true;
          break;
      }
    }
  };
  for (auto piece : pieces) {
    if (!drain(piece)) return t;
  }
  reader.endOfInput();
  drain({});
  return t;
}

// The same input read whole, then cut once at every offset, then byte by byte, must give the
// same transcript each time.
Transcript grind(std::string_view input, std::string_view method = "GET",
                 ResponseLimits limits = {}) {
  Transcript whole = read(input, {}, method, limits);
  for (std::size_t i = 1; i < input.size(); ++i) {
    Transcript split = read(input, {i}, method, limits);
    EXPECT_EQ(split, whole) << "split at " << i;
    if (split != whole) break;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
  EXPECT_EQ(read(input, every, method, limits), whole) << "byte by byte";
  return whole;
}

struct Case {
  const char* name;
  std::string input;
  Transcript want;
  const char* method = "GET";
};

TEST(ResponseReader, Framings) {
  const Case cases[] = {
      {"content length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Type(Content-Type)=application/json;"
        "Content-Length(Content-Length)=5;",
        "hello", "", true, "", ""}},
      {"bytes after a content length body are not the body's",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Length(Content-Length)=2;", "ok", "", true,
        "EXTRA", ""}},
      {"zero length",
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       {"HTTP/1.1 201 [201 Created] reason=Created Content-Length(Content-Length)=0;", "", "", true,
        "", ""}},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n6 ; a=\"b;c\"\r\n world\r\nA\r\n0123456789\r\n0\r\n"
       "X-Checksum: abc\r\nx-more:  two \r\n\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;",
        "hello world0123456789", "X-Checksum(X-Checksum)=abc;X-More(x-more)=two;", true, "", ""}},
      {"chunked without trailers, LF line ends",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "abc", "",
        true, "", ""}},
      {"transfer coding names ignore case and override content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Length(Content-Length)=100;"
        "Transfer-Encoding(Transfer-Encoding)=Chunked;",
        "ok", "", true, "", ""}},
      {"until the end of the stream",
       "HTTP/1.1 200 OK\r\n\r\nevent: stream\ndata: {}\n\n",
       {"HTTP/1.1 200 [200 OK] reason=OK ", "event: stream\ndata: {}\n\n", "", true, "", ""}},
      {"HTTP/1.0 ignores transfer coding",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok",
       {"HTTP/1.0 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "2\r\nok",
        "", true, "", ""}},
      {"HEAD has no body whatever the length says",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Length(Content-Length)=10;", "", "", true, "", ""},
       "HEAD"},
      {"204 has no body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
       {"HTTP/1.1 204 [204 No Content] reason=No Content Content-Length(Content-Length)=3;", "", "",
        true, "", ""}},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"HTTP/1.1 304 [304 Not Modified] reason=Not Modified "
        "Transfer-Encoding(Transfer-Encoding)=chunked;",
        "", "", true, "", ""}},
      {"101 leaves the following bytes to the caller",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: yamux\r\nConnection: Upgrade\r\n\r\n"
       "\x00\x01\x00\x01yamux"s,
       {"HTTP/1.1 101 [101 Switching Protocols] reason=Switching Protocols "
        "Upgrade(Upgrade)=yamux;Connection(Connection)=Upgrade;",
        "", "", true, std::string("\x00\x01\x00\x01yamux", 9), ""}},
      {"2xx to CONNECT is a tunnel",
       "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\n",
       {"HTTP/1.1 200 [200 Connection established] reason=Connection established ", "", "", true,
        "SSH-2.0-x\r\n", ""},
       "CONNECT"},
      {"a refused CONNECT has an ordinary body",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 4\r\n\r\ngone",
       {"HTTP/1.1 502 [502 Bad Gateway] reason=Bad Gateway Content-Length(Content-Length)=4;",
        "gone", "", true, "", ""},
       "CONNECT"},
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Length(Content-Length)=1;", "x", "", true, "",
        ""}},
      {"status without reason",
       "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       {"HTTP/1.1 200 [200] no-reason Content-Length(Content-Length)=0;", "", "", true, "", ""}},
      {"status with an empty reason",
       "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n",
       {"HTTP/1.1 404 [404 ] reason= Content-Length(Content-Length)=0;", "", "", true, "", ""}},
      {"names canonical, raw kept, values trimmed, folded lines joined",
       "HTTP/1.1 200 OK\r\nx-request-ID:\t abc \r\nX-Long: first\r\n  second\r\n\tthird\r\n"
       "Server : old-proxy\r\nEmpty:\r\nContent-Length: 0\r\n\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK X-Request-Id(x-request-ID)=abc;"
        "X-Long(X-Long)=first second third;Server(Server)=old-proxy;Empty(Empty)=;"
        "Content-Length(Content-Length)=0;",
        "", "", true, "", ""}},
      {"repeated equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Length(Content-Length)=3;"
        "Content-Length(Content-Length)=3;",
        "abc", "", true, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grind(c.input, c.method), c.want);
  }
}

TEST(ResponseReader, Malformed) {
  const Case cases[] = {
      {"nothing at all", "", {"", "", "", false, "", "connection closed before response"}},
      {"cut in the status line", "HTTP/1.1 200", {"", "", "", false, "", "unexpected EOF"}},
      {"cut in the head",
       "HTTP/1.1 200 OK\r\nContent-Le",
       {"", "", "", false, "", "unexpected EOF"}},
      {"cut in a length body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       {"HTTP/1.1 200 [200 OK] reason=OK Content-Length(Content-Length)=10;", "short", "", false,
        "", "unexpected EOF"}},
      {"cut in a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "hel", "",
        false, "", "unexpected EOF"}},
      {"cut before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "ok", "",
        false, "", "unexpected EOF"}},
      {"cut in the trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "", "",
        false, "", "unexpected EOF"}},
      {"not HTTP", "<html>\r\n", {"", "", "", false, "", "malformed HTTP response \"<html>\""}},
      {"other protocol",
       "ICY 200 OK\r\n\r\n",
       {"", "", "", false, "", "malformed HTTP version \"ICY\""}},
      {"HTTP/2 framing",
       "HTTP/2.0 200 OK\r\n\r\n",
       {"", "", "", false, "", "malformed HTTP version \"HTTP/2.0\""}},
      {"four digit status",
       "HTTP/1.1 2000 OK\r\n\r\n",
       {"", "", "", false, "", "malformed HTTP status code \"2000\""}},
      {"letters for status",
       "HTTP/1.1 abc\r\n\r\n",
       {"", "", "", false, "", "malformed HTTP status code \"abc\""}},
      {"status below 100",
       "HTTP/1.1 099 Odd\r\n\r\n",
       {"", "", "", false, "", "malformed HTTP status code \"099\""}},
      {"CR inside the status line",
       "HTTP/1.1 200 O\rK\r\n\r\n",
       {"", "", "", false, "", "malformed HTTP response \"HTTP/1.1 200 O\\rK\""}},
      {"header without colon",
       "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
       {"", "", "", false, "", "malformed MIME header line \"NoColon\""}},
      {"header name with a blank",
       "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       {"", "", "", false, "", "malformed MIME header line \"Bad Name: x\""}},
      {"empty header name",
       "HTTP/1.1 200 OK\r\n: x\r\n\r\n",
       {"", "", "", false, "", "malformed MIME header line \": x\""}},
      {"fold before any field",
       "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       {"", "", "", false, "", "malformed MIME header line \" folded\""}},
      {"bare CR splitting a header",
       "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\n\r\n",
       {"", "", "", false, "", "malformed MIME header line \"X-A: 1\\rX-B: 2\""}},
      {"NUL in a header",
       std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29),
       {"", "", "", false, "", "malformed MIME header line \"X-A: a\\x00b\""}},
      {"length not a number",
       "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n",
       {"", "", "", false, "", "bad Content-Length \"5x\""}},
      {"negative length",
       "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       {"", "", "", false, "", "bad Content-Length \"-1\""}},
      {"empty length",
       "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
       {"", "", "", false, "", "bad Content-Length"}},
      {"list of lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n",
       {"", "", "", false, "", "bad Content-Length \"5, 5\""}},
      {"lengths that disagree",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       {"", "", "", false, "", "bad Content-Length \"6\""}},
      {"length beyond 63 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       {"", "", "", false, "", "bad Content-Length \"9223372036854775808\""}},
      {"other transfer coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"", "", "", false, "", "unsupported transfer encoding \"gzip\""}},
      {"stacked transfer codings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {"", "", "", false, "", "unsupported transfer encoding \"gzip, chunked\""}},
      {"two transfer coding fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"", "", "", false, "", "unsupported transfer encoding \"chunked, chunked\""}},
      {"chunk size not hex",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "", "",
        false, "", "malformed chunked encoding \"xyz\""}},
      {"chunk size missing",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "", "",
        false, "", "malformed chunked encoding \";ext\""}},
      {"chunk size with a sign",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "", "",
        false, "", "malformed chunked encoding \"+5\""}},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "ok", "",
        false, "", "malformed chunked encoding"}},
      {"chunk size beyond 63 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "", "",
        false, "", "chunk length too large \"8000000000000000\""}},
      {"bad trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnope\r\n\r\n",
       {"HTTP/1.1 200 [200 OK] reason=OK Transfer-Encoding(Transfer-Encoding)=chunked;", "", "",
        false, "", "malformed MIME header line \"nope\""}},
      {"endless interim answers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
       {"", "", "", false, "", "too many 1xx informational responses"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grind(c.input, c.method), c.want);
  }
}

// Bounds at their default values: the largest allowed input passes, one byte more fails.
TEST(ResponseReader, Bounds) {
  const ResponseLimits limits;
  const std::string status = "HTTP/1.1 200 OK\r\n";
  auto field = [](std::size_t value_size) { return "X-Big: " + std::string(value_size, 'v'); };
  const std::size_t line_room = limits.max_line - field(0).size();

  struct BoundCase {
    const char* name;
    std::string input;
    std::string error;  // empty: reads fine
  };
  std::string many_fields = status;
  for (std::size_t i = 0; i < limits.max_headers; ++i) many_fields += "A: 1\r\n";
  std::string big_head = status;
  while (big_head.size() + limits.max_line < limits.max_header_bytes) {
    big_head += field(line_room) + "\r\n";
  }
  const std::string chunked = status + "Transfer-Encoding: chunked\r\n\r\n";
  const BoundCase cases[] = {
      {"longest header line", status + field(line_room) + "\r\n\r\n", ""},
      {"header line one byte longer", status + field(line_room + 1) + "\r\n\r\n",
       "header line too long"},
      {"header line one byte longer, LF only", status + field(line_room + 1) + "\n\n",
       "header line too long"},
      {"header line without end", status + field(line_room + 2), "header line too long"},
      {"status line too long", "HTTP/1.1 200 " + std::string(limits.max_line, 'r') + "\r\n\r\n",
       "header line too long"},
      {"most fields", many_fields + "\r\n", ""},
      {"one field too many", many_fields + "B: 2\r\n\r\n", "too many header fields"},
      {"head too large", big_head + field(line_room) + "\r\n\r\n", "response headers too large"},
      {"longest chunk line",
       chunked + "1;" + std::string(limits.max_chunk_line - 2, 'e') + "\r\nx\r\n0\r\n\r\n", ""},
      {"chunk line one byte longer",
       chunked + "1;" + std::string(limits.max_chunk_line - 1, 'e') + "\r\nx\r\n0\r\n\r\n",
       "chunk size line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and in 1000-byte pieces so partial lines are bounded too.
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1000; i < c.input.size(); i += 1000) pieces.push_back(i);
    for (const auto& splits : {std::vector<std::size_t>{}, pieces}) {
      Transcript t = read(c.input, splits);
      if (c.error.empty()) {
        EXPECT_EQ(t.error, "");
        EXPECT_TRUE(t.ended);
      } else {
        EXPECT_EQ(t.error.substr(0, c.error.size()), c.error);
      }
    }
  }
}

TEST(ResponseReader, BodyIsASpanIntoTheInput) {
  const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  ResponseReader reader;
  std::span<const char> in(input);
  auto head = reader.next(in);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->kind, ResponseReader::Event::Kind::head);
  EXPECT_EQ(reader.framing(), Framing::content_length);
  EXPECT_EQ(reader.contentLength(), 4u);
  auto body = reader.next(in);
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->data.data(), input.data() + input.size() - 4);
  EXPECT_EQ((*body)->data.size(), 4u);
}

TEST(ResponseReader, ErrorIsFinal) {
  const std::string input = "garbage\r\nHTTP/1.1 200 OK\r\n\r\n";
  ResponseReader reader;
  std::span<const char> in(input);
  auto first = reader.next(in);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(Errc::malformed_response));
  auto again = reader.next(in);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
}

}  // namespace
}  // namespace corvane::http
