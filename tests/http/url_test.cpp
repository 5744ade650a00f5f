#include "http/url.hpp"

#include <gtest/gtest.h>

#include "http/error.hpp"

namespace corvane::http {
namespace {

TEST(PathEscape, KeepsOneSegment) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"sb-1a2b_C.3~", "sb-1a2b_C.3~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"../deploy", "..%2Fdeploy"},
      {"a?b=c", "a%3Fb=c"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"$&+:=@", "$&+:=@"},
      {"100%", "100%25"},
      {"#frag", "%23frag"},
      {"é", "%C3%A9"},
      {std::string_view("\0\n\x7f", 3), "%00%0A%7F"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathEscape(c.in), c.want) << c.in;
}

TEST(QueryEscape, KeepsOneValue) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain-id_1.2~", "plain-id_1.2~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"a&b=c", "a%26b%3Dc"},
      {"/workspace/main.py", "%2Fworkspace%2Fmain.py"},
      {"$:@;,?#/", "%24%3A%40%3B%2C%3F%23%2F"},
      {"é", "%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

TEST(ParseUrl, Parts) {
  struct Case {
    std::string_view in;
    Url want;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"http://provisioner.invalid/api/sandboxes/sb%2F1?x=1&y=a+b#frag",
       {"http", "provisioner.invalid", "/api/sandboxes/sb%2F1", "x=1&y=a+b"},
       "provisioner.invalid",
       ""},
      {"HTTPS://Sb.Example.com:8443",
       {"https", "Sb.Example.com:8443", "", ""},
       "Sb.Example.com",
       "8443"},
      {"http://[::1]:8080/p", {"http", "[::1]:8080", "/p", ""}, "::1", "8080"},
      {"http://[::1]/p", {"http", "[::1]", "/p", ""}, "::1", ""},
      {"https://user:secret@broker.example/",
       {"https", "broker.example", "/", ""},
       "broker.example",
       ""},
      {"http://h/?", {"http", "h", "/", ""}, "h", ""},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->scheme, c.want.scheme) << c.in;
    EXPECT_EQ(u->host, c.want.host) << c.in;
    EXPECT_EQ(u->path, c.want.path) << c.in;
    EXPECT_EQ(u->query, c.want.query) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (std::string_view in : {"", "not a url", "/relative/path", "http://h/a b", "http://[::1/"}) {
    auto u = parseUrl(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_TRUE(u.error().is(Errc::invalid_url));
  }
  EXPECT_EQ(parseUrl("not a url").error().message(), "parse \"not a url\": invalid URL");
}

}  // namespace
}  // namespace corvane::http
