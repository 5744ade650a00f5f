#include "json/parse.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <cstdlib>
#include <functional>
#include <string>

#include "json/error.hpp"
#include "json/write.hpp"

namespace corvane::json {
namespace {

TEST(Parse, SyntaxErrors) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xc3", "invalid character 'Ã' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_TRUE(r.error().is(Errc::syntax)) << c.in;
  }
}

TEST(Parse, AcceptsWhatJsonAllows) {
  struct Case {
    std::string in;
    const char* want;  // compact re-encoding
  };
  const Case cases[] = {
      {" {\"a\" : [1, -0.5e2, true, null, \"x\\u00e9\\n\"]}\n",
       R"({"a":[1,-50,true,null,"xé\n"]})"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e2", "100"},
      // Invalid UTF-8 inside a string is kept until the writer replaces it.
      {"\"a\xff\"", R"("a\ufffd")"},
      // Half of a surrogate pair, as a peer that cut a string inside an emoji sends it.
      {R"(["\ud83d", "x\ude00y", "\ud83d\ude00", "\\ud800", "\ud800\u0041"])",
       "[\"�\",\"x�y\",\"😀\",\"\\\\ud800\",\"�A\"]"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(marshal(*r), c.want) << c.in;
  }
}

TEST(Parse, DoublesReadExactly) {
  // Every one of these reads back from its shortest form to the same bits, so passing a
  // number through leaves it as it came.
  const char* texts[] = {"0.1",
                         "2.44444",
                         "4.477777777777778e+126",
                         "1.7976931348623157e+308",
                         "5e-324",
                         "2.2250738585072014e-308",
                         "9007199254740993.5",
                         "0.30000000000000004",
                         "123456789012345678901234567890"};
  for (const char* text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_TRUE(v->is_double()) << text;
    EXPECT_EQ(v->get_double(), std::strtod(text, nullptr)) << text;
  }
}

TEST(Parse, NumberBeyondDoubleIsRefused) {
  auto r = parse(R"({"a":[1e400]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_TRUE(r.error().is(Errc::type_mismatch));
  auto huge = parse("[1e99999999999]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().is(Errc::type_mismatch)) << huge.error().message();
  // Too small to hold rounds to zero, as a reader of any precision would.
  auto tiny = parse("1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(marshal(*tiny), "0");
}

TEST(Parse, NestingIsBounded) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());

  // Far deeper than any stack could walk recursively, and both unterminated and terminated.
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  for (const std::string& deep :
       {std::string(1'000'000, '['),
        std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), objects}) {
    auto r = parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Errc::too_deep)) << r.error().message();
    EXPECT_EQ(r.error().message(), "exceeded max depth");
  }
}

// What a text costs once parsed is bounded by its values, keys included, whatever its bytes.
TEST(Parse, ValuesAreBounded) {
  // `n` values of each kind: array elements, and an object's keys with their values.
  const auto array = [](std::size_t n) {  // the array itself is one value
    std::string s = "[";
    for (std::size_t i = 1; i < n; ++i) s += i == 1 ? "0" : ",0";
    return s + "]";
  };
  const auto object = [](std::size_t n) {  // the object, then a key and a value per member
    std::string s = "{";
    for (std::size_t i = 0; 1 + 2 * (i + 1) <= n; ++i)
      s += fmt::format("{}\"{}\":null", i ? "," : "", i);
    return s + "}";
  };
  using Make = std::function<std::string(std::size_t)>;
  for (const Make& make : {Make(array), Make(object)}) {
    const std::string at_bound = make(kMaxValues);
    EXPECT_TRUE(parse(at_bound).has_value());
    const std::string past = make(kMaxValues + 2);
    auto r = parse(past);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Errc::too_many_values)) << r.error().message();
    EXPECT_EQ(r.error().message(), "JSON input holds more than 1048576 values");
    // The low-level read says where it stopped and how many it built.
    auto raw = parseRaw(past);
    EXPECT_EQ(raw.ec, Errc::too_many_values);
    EXPECT_EQ(raw.values, kMaxValues + 1);
    EXPECT_LT(raw.used, past.size());
  }
  EXPECT_EQ(parseRaw(R"({"a":[1,"x",null]})").values, 6u);
}

// A message parsed into a block of its own stays there: handing the tree out must not copy it
// value by value onto the heap.
TEST(Parse, RawTreeStaysInTheGivenMemory) {
  auto block = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  auto raw = parseRaw(R"({"params":{"arguments":{"a":1,"b":"two"}}})", true, block);
  ASSERT_FALSE(raw.ec);
  EXPECT_EQ(raw.value.storage().get(), block.get());
  const auto& args = raw.value.at("params").at("arguments");
  EXPECT_EQ(args.storage().get(), block.get());
  EXPECT_EQ(args.at("b").get_string().storage().get(), block.get());
  EXPECT_EQ(marshal(raw.value), R"({"params":{"arguments":{"a":1,"b":"two"}}})");
}

TEST(Parse, DescribeSyntaxErrorAcceptsValidText) {
  for (const char* ok : {"0", "-0.5e-3", "\"\\u00e9\\/\"", "[[],{}]", "{\"a\":{\"b\":[null]}}"}) {
    EXPECT_EQ(describeSyntaxError(ok), "") << ok;
  }
}

}  // namespace
}  // namespace corvane::json
