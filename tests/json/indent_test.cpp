// The re-indenter the one-shot commands print answers with: layout changes, tokens never do.

#include "json/indent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::json {
namespace {

TEST(Indent, KeepsTokensAndTrailingSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Object", R"({"a":1,"b":[true,null]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
      {"EmptyContainersStayOnOneLine", R"({"o":{},"a":[ ]})", "{\n  \"o\": {},\n  \"a\": []\n}"},
      {"TrailingLineFeedKept", "{\"a\":1}\n", "{\n  \"a\": 1\n}\n"},
      {"LeadingSpaceDropped", " \n[1]", "[\n  1\n]"},
      // Numbers, escapes and key order as sent: no precision lost, no re-escaping.
      {"TokensUntouched", R"({"z":12345678901234567890123,"a":1.50,"s":"x\u00e9 \"q\" , : {"})",
       "{\n  \"z\": 12345678901234567890123,\n  \"a\": 1.50,\n  \"s\": \"x\\u00e9 \\\"q\\\" , : "
       "{\"\n}"},
      {"Scalar", "\"hi\"", "\"hi\""},
      {"NotJSON", "plain text", std::nullopt},
      {"TwoValues", "{} {}", std::nullopt},
      {"CutShort", "{\"a\":", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indent(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::json
