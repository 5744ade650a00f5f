#include "text/ascii_host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::text {
namespace {

TEST(AsciiHost, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // All ASCII: as written, case included (DNS and certificates compare without case).
      {"Broker.Example.com", "Broker.Example.com"},
      {"127.0.0.1", "127.0.0.1"},
      {"bücher.example", "xn--bcher-kva.example"},
      // Only the labels that need it change; their ASCII letters are lowercased.
      {"Bücher.Example", "xn--bcher-kva.Example"},
      {"münchen.bücher.de", "xn--mnchen-3ya.xn--bcher-kva.de"},
      {"例え.jp", "xn--r8jz45g.jp"},
  };
  for (const Case& c : cases) EXPECT_EQ(asciiHost(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::text
