#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/error.hpp"

namespace corvane::http {
namespace {

Request makeRequest(std::string method, std::string_view url,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::uint64_t> length = 0) {
  Request req;
  req.method = std::move(method);
  auto parsed = parseUrl(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  if (parsed) req.url = *parsed;
  for (auto& [name, value] : headers) req.headers.add(name, value);
  req.content_length = length;
  return req;
}

TEST(WriteRequestHead, ByteForByte) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  Request with_host = makeRequest("GET", "http://10.0.0.1:8080/x");
  with_host.host = "provisioner.invalid";
  Request connect;
  connect.method = "CONNECT";
  connect.url.host = "sb-1:8080";
  Request bad_host = makeRequest("GET", "http://h/x");
  bad_host.host = "h\r\nX-Evil: 1";
  // More fields than a request usually has, given in reverse order.
  Request many = makeRequest("GET", "http://h/");
  std::string many_want = "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n";
  for (int i = 40; i-- > 0;) many.headers.add("X-" + std::to_string(100 + i), "v");
  for (int i = 0; i < 40; ++i) many_want += "X-" + std::to_string(100 + i) + ": v\r\n";
  many_want += "\r\n";

  const Case cases[] = {
      {"get without body has no length",
       makeRequest("GET", "http://provisioner.invalid/api/sandboxes?state=running&limit=5"),
       "GET /api/sandboxes?state=running&limit=5 HTTP/1.1\r\n"
       "Host: provisioner.invalid\r\n"
       "User-Agent: corvane-http-client/1.1\r\n"
       "\r\n"},
      {"head without body has no length", makeRequest("HEAD", "http://h"),
       "HEAD / HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n\r\n"},
      {"post with length, fields sorted after the derived lines",
       makeRequest("POST", "http://provisioner.invalid/api/sandboxes",
                   {{"x-cluster", "dev-1"}, {"Content-Type", "application/json"}}, 17),
       "POST /api/sandboxes HTTP/1.1\r\n"
       "Host: provisioner.invalid\r\n"
       "User-Agent: corvane-http-client/1.1\r\n"
       "Content-Length: 17\r\n"
       "Content-Type: application/json\r\n"
       "X-Cluster: dev-1\r\n"
       "\r\n"},
      {"body-less delete and post carry a zero length", makeRequest("DELETE", "http://h/a/b"),
       "DELETE /a/b HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"post without body", makeRequest("POST", "http://h/p"),
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"unknown length goes chunked", makeRequest("PUT", "http://h/up", {}, std::nullopt),
       "PUT /up HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"values of one name stay in order, names sorted",
       makeRequest("GET", "http://h/",
                   {{"x-b", "1"}, {"Accept", "a"}, {"X-B", "2"}, {"accept-encoding", "gzip"}}),
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "Accept: a\r\nAccept-Encoding: gzip\r\nX-B: 1\r\nX-B: 2\r\n\r\n"},
      {"https sandbox url travels as origin form with its host and port",
       makeRequest("GET",
                   "https://sb-7f3a.sandboxes.example.com:8443/v1/files?path=%2Fetc%2Fhosts"),
       "GET /v1/files?path=%2Fetc%2Fhosts HTTP/1.1\r\n"
       "Host: sb-7f3a.sandboxes.example.com:8443\r\n"
       "User-Agent: corvane-http-client/1.1\r\n\r\n"},
      {"host field overrides the url host", with_host,
       "GET /x HTTP/1.1\r\nHost: provisioner.invalid\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "\r\n"},
      {"connect names the authority", connect,
       "CONNECT sb-1:8080 HTTP/1.1\r\nHost: sb-1:8080\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "\r\n"},
      {"own user agent", makeRequest("GET", "http://h/", {{"user-agent", " probe/2 "}}),
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: probe/2\r\n\r\n"},
      {"empty user agent sends none", makeRequest("GET", "http://h/", {{"User-Agent", ""}}),
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"derived fields of the caller are dropped",
       makeRequest("POST", "http://h/",
                   {{"Content-Length", "999"},
                    {"Transfer-Encoding", "chunked"},
                    {"Host", "evil"},
                    {"Trailer", "X"},
                    {"X-Ok", "1"}},
                   3),
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "Content-Length: 3\r\nX-Ok: 1\r\n\r\n"},
      {"line breaks in values become blanks, invalid names are dropped",
       makeRequest("GET", "http://h/", {{"X-A", "one\r\nX-Injected: two"}, {"Bad Name", "v"}}),
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "X-A: one  X-Injected: two\r\n\r\n"},
      {"blanks and line breaks around a value go, an empty value keeps its line",
       makeRequest("GET", "http://h/",
                   {{"X-A", "\r\n\t one two \r\n"}, {"X-B", ""}, {"X-C", " \r\n "}}),
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: corvane-http-client/1.1\r\n"
       "X-A: one two\r\nX-B: \r\nX-C: \r\n\r\n"},
      {"a user agent of blanks and line breaks sends none",
       makeRequest("GET", "http://h/", {{"User-Agent", " \r\n\t"}}),
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"many fields are all sorted", many, many_want},
      {"a host that would break the header is sent empty", bad_host,
       "GET /x HTTP/1.1\r\nHost: \r\nUser-Agent: corvane-http-client/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto head = writeRequestHead(c.req);
    ASSERT_TRUE(head.has_value()) << c.name << ": " << head.error().message();
    EXPECT_EQ(*head, c.want) << c.name;
  }
}

TEST(WriteRequestHead, RefusesTextThatWouldSplitTheRequest) {
  struct Case {
    const char* name;
    Request req;
    Errc want;
  };
  Request bad_method = makeRequest("GET", "http://h/");
  bad_method.method = "GET /x HTTP/1.1\r\n";
  Request bad_path = makeRequest("GET", "http://h/");
  bad_path.url.path = "/a\r\nX-Injected: 1";
  Request blank_path = makeRequest("GET", "http://h/");
  blank_path.url.path = "/a b";
  const Case cases[] = {
      {"method with blanks", bad_method, Errc::invalid_method},
      {"path with a line break", bad_path, Errc::invalid_target},
      {"path with a blank", blank_path, Errc::invalid_target},
  };
  for (const auto& c : cases) {
    auto head = writeRequestHead(c.req);
    ASSERT_FALSE(head.has_value()) << c.name;
    EXPECT_TRUE(head.error().is(c.want)) << c.name << ": " << head.error().message();
  }
}

TEST(Chunked, EncodesPiecesAndTheLastChunk) {
  std::string out;
  appendChunk(out, std::string_view("hello"));
  appendChunk(out, std::string_view());  // would end the body early if written
  appendChunk(out, std::string_view("abcdefghijklmnopqrstuvwxyz"));
  out += kLastChunk;
  EXPECT_EQ(out, "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
  EXPECT_EQ(chunkHeader(4096), "1000\r\n");
}

TEST(Headers, CanonicalNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"x-cluster", "X-Cluster"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-sandbox-api-key", "X-Sandbox-Api-Key"},
      {"X-Device-ID", "X-Device-Id"},
      {"a--b", "A--B"},
      {"1abc", "1abc"},
      {"bad name", "bad name"},  // not a token: left as given
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, SetReplacesEveryValueAtTheFirstPlace) {
  Headers h;
  h.add("x-cluster", "a");
  h.add("Accept", "*/*");
  h.add("X-Cluster", "b");
  h.set("X-CLUSTER", "dev");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "X-Cluster");
  EXPECT_EQ(h.fields()[0].value, "dev");
  EXPECT_EQ(h.values("x-cluster"), std::vector<std::string_view>{"dev"});
  h.erase("accept");
  EXPECT_FALSE(h.has("Accept"));
  EXPECT_EQ(h.get("Accept"), "");
}

}  // namespace
}  // namespace corvane::http
