#include "text/trim.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace corvane::text {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"HTTP/1.1 403 Forbidden\r\n", "HTTP/1.1 403 Forbidden"},
      {"\n {\"message\":\"no\"} \n", "{\"message\":\"no\"}"},
      {"inner  space\tstays", "inner  space\tstays"},
      // Only ASCII white space: a NUL or a no-break space is text.
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::text
