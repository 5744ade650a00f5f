/*
 * Exercises the low-level writer: appendString's quoting, escaping and replacement of broken
 * UTF-8, formatNumber's shortest round-tripping text for doubles, and marshal, marshalIndent and
 * appendCompact on boost::json values, with an option that sorts object keys at every depth.
 */
#include "json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace corvane::json {
namespace {

// appendString appends to the buffer it is given and adds the surrounding quotes, so a fresh
// buffer yields exactly one quoted string.
std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(WriteString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"é世😀", "\"é世😀\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"end\xc3", R"("end\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(WriteString, LongPayloadIsExact) {
  // A base64 body of a few megabytes with an escape at each end: the bulk path must not
  // lose or double a byte at the seams.
  std::string payload(3 << 20, 'A');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = "ABCDEFGHabcdefgh0123456789+/="[i % 29];
  const std::string in = "<" + payload + ">";
  EXPECT_EQ(str(in), "\"\\u003c" + payload + "\\u003e\"");
}

TEST(WriteNumber, Table) {
  struct Case {
    double in;
    const char* want;
  };
  // Integral values print without a fraction and -0 keeps its sign. Plain decimals are used from
  // 1e-6 up to 1e20, while an exponent with at least two digits takes over at 1e21 and at 1e-7.
  // Digits are the shortest that round-trip, hence 0.30000000000000004, and non-finite values
  // become null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {900.0, "900"},
      {-42.0, "-42"},
      {0.5, "0.5"},
      {3.14159, "3.14159"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-07"},
      {-2.5e-8, "-2.5e-08"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
}

TEST(WriteNumber, RoundTrips) {
  const double values[] = {0.1,
                           1.0 / 3,
                           2.0 / 3 * 1e-10,
                           6.02214076e23,
                           9007199254740993.0,
                           123.456e-7,
                           4.9406564584124654e-324};
  for (double d : values) {
    const auto text = formatNumber(d);
    // strtod of the text must give back the identical double, down to the smallest subnormal.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(Write, CompactAndIndented) {
  struct Case {
    const char* name;
    const char* in;
    const char* compact;
    const char* indented;
  };
  // 18446744073709551615 keeps all its digits as an unsigned integer, and parsed doubles that are
  // integral print as integers, as 900.0 does.
  const Case cases[] = {
      {"empty object", "{}", "{}", "{}"},
      {"empty array", "[]", "[]", "[]"},
      {"scalars", "[null,true,false,-7,18446744073709551615,2.5,\"s\"]",
       R"([null,true,false,-7,18446744073709551615,2.5,"s"])",
       "[\n  null,\n  true,\n  false,\n  -7,\n  18446744073709551615,\n  2.5,\n  \"s\"\n]"},
      {"nested", R"({"b":{"x":[1,{}],"y":[]},"a":"<"})",
       R"({"b":{"x":[1,{}],"y":[]},"a":"\u003c"})",
       "{\n  \"b\": {\n    \"x\": [\n      1,\n      {}\n    ],\n    \"y\": []\n  },\n  \"a\": "
       "\"\\u003c\"\n}"},
      {"integral double", "[900.0, 1E21, 1e-7]", "[900,1e+21,1e-07]",
       "[\n  900,\n  1e+21,\n  1e-07\n]"},
  };
  for (const auto& c : cases) {
    const auto v = boost::json::parse(c.in);
    EXPECT_EQ(marshal(v), c.compact) << c.name;
    EXPECT_EQ(marshalIndent(v), c.indented) << c.name;
  }
}

TEST(Write, KeysKeepTheirOrderUnlessSorted) {
  const auto v = boost::json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":3},"B":0})");
  // Without sortKeys the object's own key order is kept at every level.
  EXPECT_EQ(marshal(v), R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":3},"B":0})");
  // Sorting is bytewise, so "B" precedes "a", and it reaches objects nested inside arrays.
  EXPECT_EQ(marshal(v, {.sortKeys = true}), R"({"B":0,"a":{"c":3,"d":[{"y":2,"z":1}]},"b":1})");
  EXPECT_EQ(marshalIndent(v.get_object(), {.sortKeys = true}),
            "{\n  \"B\": 0,\n  \"a\": {\n    \"c\": 3,\n    \"d\": [\n      {\n        \"y\": 2,\n"
            "        \"z\": 1\n      }\n    ]\n  },\n  \"b\": 1\n}");
}

TEST(Write, SortsObjectsOfAnySize) {
  // Around the number of keys the writer orders without a heap allocation.
  for (const int n : {31, 32, 33, 40}) {
    boost::json::object o;
    std::string want = "{";
    // Keys are inserted in descending order and zero-padded, so the sorted output must reverse
    // them and lexical order equals numeric order.
    for (int i = n - 1; i >= 0; --i) o[fmt::format("k{:02}", i)] = i;
    for (int i = 0; i < n; ++i) want += fmt::format("{}\"k{:02}\":{}", i ? "," : "", i, i);
    want += "}";
    EXPECT_EQ(marshal(o, {.sortKeys = true}), want) << n << " keys";
  }
}

TEST(Write, AppendsToABuffer) {
  std::string line = "prefix ";
  // appendCompact appends after the existing text and adds no line feed of its own.
  appendCompact(line, boost::json::parse(R"({"k":[1,2]})"));
  line += '\n';
  EXPECT_EQ(line, "prefix {\"k\":[1,2]}\n");
}

}  // namespace
}  // namespace corvane::json
