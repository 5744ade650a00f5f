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

TEST(RedactUrl, HidesUserInformationWhereverItStands) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://broker.example/", "https://broker.example/"},
      {"https://user:secret@broker.example:8443/p?q=a@b#f",
       "https://***@broker.example:8443/p?q=a@b#f"},
      {"http://token@127.0.0.1:9", "http://***@127.0.0.1:9"},
      {"https://a@b:c@d.example", "https://***@d.example"},  // the last "@" ends it
      {"HTTPS://u:p@[::1]:443", "HTTPS://***@[::1]:443"},
      {"https://h.example/path@x", "https://h.example/path@x"},  // "@" past the authority
      {"https://h.example?u=a@b", "https://h.example?u=a@b"},
      {"//u:p@h.example/x", "//***@h.example/x"},
      {"https://u:p@h.example/a b", "https://***@h.example/a b"},  // unparsable, still hidden
      // A password holding an unencoded "/", "?" or "#": what precedes it is no host:port.
      {"https://ops:hun/ter2@host", "https://***@host"},
      {"https://ops:hun#ter2@host:8443/p", "https://***@host:8443/p"},
      {"https://ops:h?u/n@t@host/x@y", "https://***@host/x@y"},
      {"http://ops:a/b@[::1]:9", "http://***@[::1]:9"},
      {"https://h.example:8443/path@x", "https://h.example:8443/path@x"},
      {"https://[::1]:443/path@x", "https://[::1]:443/path@x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},  // no authority
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.in), c.want) << c.in;
  // A URL that does not parse is named redacted in the error too.
  EXPECT_EQ(parseUrl("https://u:p@h.example/a b").error().message(),
            "parse \"https://***@h.example/a b\": invalid URL");
}

TEST(RequireSecureTransport, PlainHttpOnlyToThisMachine) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://broker.example", true},
      {"https://8.8.8.8:443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.10.0.3", true},
      {"http://localhost:3000/x", true},
      {"http://LocalHost.", true},
      {"http://[::1]:80", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://user:pass@127.0.0.1:9", true},
      {"http://broker.example", false},
      {"HTTP://broker.example:8080", false},
      {"http://10.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"http://0.0.0.0", false},
      {"http://localhost.example.com", false},
      {"http://app.localhost", false},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    auto r = requireSecureTransport(*u);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      EXPECT_TRUE(r.error().is(Errc::insecure_url)) << c.url;
      EXPECT_EQ(r.error().message(),
                "refusing plain http to a host that is not loopback (nothing would be encrypted "
                "or verified); use an https:// URL");
    }
  }
}

}  // namespace
}  // namespace corvane::http
