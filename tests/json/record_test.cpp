/*
 * Exercises the record layer, in which a struct describes itself with a static jsonName and a
 * constexpr jsonFields tuple of field descriptors, each holding a key, a member pointer and
 * optional flags (omitEmpty, optional, required, a description string). marshal and marshalIndent
 * write the members in tuple order and skip omitEmpty members whose values are empty. unmarshal
 * and fromValue match input keys exactly first and then case-insensitively, ignore unknown keys,
 * and report a mismatch with the record name and a dotted key path. schemaOf derives a JSON Schema
 * from the same flags, so the tests tie writing, reading and schema together.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::json {
namespace {

// The configuration file's record, as the command-line program defines it.
struct Config {
  // The first three members carry no omitEmpty, so they are always written, even when empty, and
  // they are the only ones the schema lists as required.
  std::string AppURL, BrokerURL, DeviceID, Cluster, DeviceCertPath, DeviceKeyPath, CACertPath;
  // The name used in error messages, as in "field Config.cluster".
  static constexpr std::string_view jsonName = "Config";
  static constexpr auto jsonFields() {
    return std::tuple{
        field("app_url", &Config::AppURL),
        field("broker_url", &Config::BrokerURL),
        field("device_id", &Config::DeviceID),
        field("cluster", &Config::Cluster, omitEmpty),
        field("device_cert_path", &Config::DeviceCertPath, omitEmpty),
        field("device_key_path", &Config::DeviceKeyPath, omitEmpty),
        field("ca_cert_path", &Config::CACertPath, omitEmpty),
    };
  }
};

// Code is omitEmpty, so an Inner with code 0 writes as {"name":"m"}, and its schema requires only
// "name".
struct Inner {
  std::string Name;
  std::int64_t Code = 0;
  static constexpr std::string_view jsonName = "Inner";
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Inner::Name), field("code", &Inner::Code, omitEmpty)};
  }
};

// One member of every supported kind.
struct Everything {
  std::string Text;
  bool Flag = false;
  int Count = 0;
  std::int64_t Big = 0;
  std::uint32_t Small = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Env;
  std::map<std::string, boost::json::value> Extra;
  // An engaged optional is written even when it holds zero, while null on input disengages it.
  std::optional<std::int64_t> Maybe;
  // Marked optional but not omitEmpty: the schema leaves it out of required, yet it is always
  // written, as {"name":""} when empty.
  Inner Nested;
  std::optional<Inner> MaybeNested;
  std::vector<Inner> Items;
  boost::json::value Any;
  boost::json::object Obj;
  // Holds JSON text that is written compacted and, on reading, stored as the compact rewrite of
  // the input, so spacing is lost and 2.50 becomes 2.5.
  Raw Verbatim;
  std::string Both;  // "both" and "Both" tell exact matching from folding
  // Declared after "both", so a key such as "BOTH", which folds to both, lands in Both rather than
  // here.
  std::string BothUpper;

  static constexpr std::string_view jsonName = "Everything";
  static constexpr auto jsonFields() {
    // "text" has a description but no omitEmpty, which makes it required; "count" is omitEmpty but
    // flagged required, so the schema requires it anyway and uses "how many" as its description.
    return std::tuple{
        field("text", &Everything::Text, "some text"),
        field("flag", &Everything::Flag, omitEmpty),
        field("count", &Everything::Count, omitEmpty, "how many", required),
        field("big", &Everything::Big, omitEmpty),
        field("small", &Everything::Small, omitEmpty),
        field("ratio", &Everything::Ratio, omitEmpty),
        field("tags", &Everything::Tags, omitEmpty),
        field("env", &Everything::Env, omitEmpty),
        field("extra", &Everything::Extra, omitEmpty),
        field("maybe", &Everything::Maybe, omitEmpty),
        field("nested", &Everything::Nested, optional),
        field("maybe_nested", &Everything::MaybeNested, omitEmpty),
        field("items", &Everything::Items, omitEmpty),
        field("any", &Everything::Any, omitEmpty),
        field("obj", &Everything::Obj, omitEmpty),
        field("raw", &Everything::Verbatim, omitEmpty),
        field("both", &Everything::Both, omitEmpty),
        field("Both", &Everything::BothUpper, omitEmpty),
    };
  }
};

// The certificate paths stay empty and, being omitEmpty, are never written for these values;
// cluster is written only when non-empty.
Config config(std::string app, std::string broker, std::string device, std::string cluster = "") {
  Config c;
  c.AppURL = std::move(app);
  c.BrokerURL = std::move(broker);
  c.DeviceID = std::move(device);
  c.Cluster = std::move(cluster);
  return c;
}

TEST(RecordWrite, FieldOrderAndOmission) {
  Config c = config("https://app/?a=1&b=<2>", "", "d1");
  EXPECT_EQ(marshal(c), R"({"app_url":"https://app/?a=1\u0026b=\u003c2\u003e","broker_url":"",)"
                        R"("device_id":"d1"})");
  c.Cluster = "eu";
  c.CACertPath = "/ca.crt";
  // The indented form puts each member on its own line with two spaces and ": "; the empty cert
  // and key paths stay omitted.
  EXPECT_EQ(marshalIndent(c),
            "{\n  \"app_url\": \"https://app/?a=1\\u0026b=\\u003c2\\u003e\",\n  \"broker_url\": "
            "\"\",\n  \"device_id\": \"d1\",\n  \"cluster\": \"eu\",\n  \"ca_cert_path\": "
            "\"/ca.crt\"\n}");
}

TEST(RecordWrite, EveryKind) {
  Everything e;
  // Only the two members without omitEmpty survive, and nested follows Inner's own rule, dropping
  // its zero code.
  EXPECT_EQ(marshal(e), R"({"text":"","nested":{"name":""}})") << "empty values omitted";

  e.Text = "t";
  e.Flag = true;
  e.Count = -3;
  // 2^60 = 1152921504606846976 must come out as exact integer digits, not through a double.
  e.Big = 1LL << 60;
  // Fits a uint32 but not an int32, so it checks that the unsigned value is written as such.
  e.Small = 4000000000u;
  // An integral double is written without a fraction, as "900".
  e.Ratio = 900.0;
  e.Tags = {"b", "a"};
  // std::map orders its keys, so "A" is written before "Z" whatever the insertion order.
  e.Env = {{"Z", "1"}, {"A", "2"}};
  // JSON values inside a record are written with object keys sorted at every depth: y,x becomes
  // x,y and q,p becomes p,q, even inside the array.
  e.Extra = {{"k", boost::json::parse(R"({"y":1,"x":[{"q":1,"p":2}]})")}};
  e.Maybe = 0;  // present, so written even though zero
  e.Nested = {"n", 7};
  // Engaged, so written, but Inner's zero code is still omitted inside it.
  e.MaybeNested = Inner{"m", 0};
  e.Items = {{"i", 1}};
  e.Any = boost::json::parse(R"({"b":true,"a":null})");
  e.Obj = boost::json::parse(R"({"d":1,"c":2})").as_object();
  // The spaces around the raw text do not survive: it is written as {"keep":[1,2]}.
  e.Verbatim.text = R"( { "keep" : [1, 2] } )";
  EXPECT_EQ(marshal(e),
            R"({"text":"t","flag":true,"count":-3,"big":1152921504606846976,"small":4000000000,)"
            R"("ratio":900,"tags":["b","a"],"env":{"A":"2","Z":"1"},)"
            R"("extra":{"k":{"x":[{"p":2,"q":1}],"y":1}},"maybe":0,"nested":{"name":"n","code":7},)"
            R"("maybe_nested":{"name":"m"},"items":[{"name":"i","code":1}],)"
            R"("any":{"a":null,"b":true},"obj":{"c":2,"d":1},"raw":{"keep":[1,2]}})");
}

TEST(RecordRead, ConfigRules) {
  struct Case {
    const char* name;
    const char* in;
    Config want;
  };
  // The cases show that key matching ignores case, that unknown keys and whole unknown objects are
  // skipped, that null leaves a field as it was, and that of two spellings of one key the later
  // one overwrites.
  const Case cases[] = {
      {"only device_id", R"({"device_id":"d1"})", config("", "", "d1")},
      {"keys in any case", R"({"APP_URL":"a","Broker_Url":"b","device_ID":"d"})",
       config("a", "b", "d")},
      {"unknown keys ignored", R"({"cluster":"c","extra":{"deep":[1]},"v":2})",
       config("", "", "", "c")},
      {"null leaves the field", R"({"cluster":null})", {}},
      {"the last of two spellings wins", R"({"cluster":"a","CLUSTER":"b"})",
       config("", "", "", "b")},
  };
  for (const auto& c : cases) {
    auto r = unmarshal<Config>(c.in);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // Config has no equality operator, so the decoded and expected records are compared by their
    // written form.
    EXPECT_EQ(marshal(*r), marshal(c.want)) << c.name;
  }
}

TEST(RecordRead, ExactMatchWinsOverFolding) {
  // "Both" comes first in the input yet goes to BothUpper: an exact key match is preferred
  // whatever the order of the keys.
  auto r = unmarshal<Everything>(R"({"Both":"upper","both":"lower"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Both, "lower");
  EXPECT_EQ(r->BothUpper, "upper");
  // Without an exact match, the first field whose key folds to it takes the value.
  r = unmarshal<Everything>(R"({"BOTH":"x"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Both, "x");
  EXPECT_EQ(r->BothUpper, "");
}

// A top-level mismatch names "value of type Config", while a field mismatch names the record and
// the field's own key, so "Device_ID" is reported as device_id.
TEST(RecordRead, Mismatches) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"cluster":5})",
       "json: cannot unmarshal number into field Config.cluster of type string"},
      {R"({"Device_ID":true})",
       "json: cannot unmarshal bool into field Config.device_id of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type Config"},
      {R"("x")", "json: cannot unmarshal string into value of type Config"},
  };
  for (const auto& c : cases) {
    auto r = unmarshal<Config>(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
    // Every wrong-kind case maps to the one error code, type_mismatch.
    EXPECT_TRUE(r.error().is(Errc::type_mismatch));
  }

  // For a number that is the right kind but out of range or fractional, the message quotes the
  // number, with 1e19 spelled out in full digits. For a wrong kind only the kind is named. Paths
  // extend through map keys (env.K) but not through list indexes (items.name), and the type names
  // are int, uint, int64, float64, []string, map[string]string and map[string]any.
  const Case deep[] = {
      {R"({"count":3.5})",
       "json: cannot unmarshal number 3.5 into field Everything.count of type int"},
      {R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Everything.count of type int"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into field Everything.small of type uint"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Everything.big of type int64"},
      {R"({"big":1e19})",
       "json: cannot unmarshal number 10000000000000000000 into field Everything.big of type "
       "int64"},
      {R"({"count":"3"})", "json: cannot unmarshal string into field Everything.count of type int"},
      {R"({"ratio":"x"})",
       "json: cannot unmarshal string into field Everything.ratio of type float64"},
      {R"({"flag":1})", "json: cannot unmarshal number into field Everything.flag of type bool"},
      {R"({"tags":"a"})",
       "json: cannot unmarshal string into field Everything.tags of type []string"},
      {R"({"tags":["a",2]})",
       "json: cannot unmarshal number into field Everything.tags of type string"},
      {R"({"env":{"K":1}})",
       "json: cannot unmarshal number into field Everything.env.K of type string"},
      {R"({"env":[]})",
       "json: cannot unmarshal array into field Everything.env of type map[string]string"},
      {R"({"nested":{"code":"7"}})",
       "json: cannot unmarshal string into field Everything.nested.code of type int64"},
      {R"({"items":[{"name":1}]})",
       "json: cannot unmarshal number into field Everything.items.name of type string"},
      {R"({"maybe_nested":[]})",
       "json: cannot unmarshal array into field Everything.maybe_nested of type Inner"},
      {R"({"obj":[]})",
       "json: cannot unmarshal array into field Everything.obj of type map[string]any"},
  };
  for (const auto& c : deep) {
    auto r = unmarshal<Everything>(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RecordRead, ListOrMapAtTheTop) {
  // With a list at the top, the error about the second element's code carries no field path, only
  // "value of type int64".
  auto list = unmarshal<std::vector<Inner>>(R"([{"name":"a"},{"code":"x"}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "json: cannot unmarshal string into value of type int64");
  // 2.0 is integral, so it is accepted into an int64 map value.
  auto map = unmarshal<std::map<std::string, std::int64_t>>(R"({"a":1,"b":2.0})");
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->at("b"), 2);
}

// Records filled with defaults cost far more than the "{}" that made them: one value decodes
// into at most detail::kMaxRecords of them, wherever they stand.
TEST(RecordRead, RecordsAreBoundedPerValue) {
  // Builds {"items":[{},{},...]} with n empty objects, each of which decodes into a full Inner.
  const auto list = [](std::size_t n) {
    std::string text = "{\"items\":[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]}";
  };
  // With kMaxRecords-1 items plus the outer record there are exactly kMaxRecords records, which is
  // accepted, while one more item goes over and is refused with too_many_values.
  auto fits = unmarshal<Everything>(list(detail::kMaxRecords - 1));  // the outer record counts too
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->Items.size(), detail::kMaxRecords - 1);
  auto refused = unmarshal<Everything>(list(detail::kMaxRecords));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "json: more than 10000 records in one value");
  EXPECT_TRUE(refused.error().is(Errc::too_many_values));
}

TEST(RecordRead, EveryKind) {
  // Shows the read side's leniency: "TEXT" and "CODE" fold to their fields, 3.0 and 1e3 are
  // integral and fill int and uint32, -9223372036854775808 is INT64_MIN, the integer 2 fills a
  // double, and "unknown" is skipped.
  auto r = unmarshal<Everything>(R"({
    "TEXT": "t", "flag": true, "count": 3.0, "big": -9223372036854775808, "small": 1e3,
    "ratio": 2, "tags": ["x", "y"], "env": {"A": "1"}, "extra": {"k": [1, {"z": null}]},
    "maybe": 5, "nested": {"name": "n", "CODE": 7}, "maybe_nested": {"name": "m"},
    "items": [{"name": "i"}, {"code": 2}], "any": [1, "two"], "obj": {"o": {}},
    "raw": {"b" : [1, 2.50]}, "unknown": {"ignored": true}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Everything& e = *r;
  EXPECT_EQ(e.Text, "t");
  EXPECT_TRUE(e.Flag);
  EXPECT_EQ(e.Count, 3);
  EXPECT_EQ(e.Big, INT64_MIN);
  EXPECT_EQ(e.Small, 1000u);
  EXPECT_EQ(e.Ratio, 2.0);
  EXPECT_EQ(e.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(e.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(marshal(e.Extra.at("k")), R"([1,{"z":null}])");
  EXPECT_EQ(e.Maybe, 5);
  EXPECT_EQ(e.Nested.Name, "n");
  EXPECT_EQ(e.Nested.Code, 7);
  ASSERT_TRUE(e.MaybeNested.has_value());
  EXPECT_EQ(e.MaybeNested->Name, "m");
  ASSERT_EQ(e.Items.size(), 2u);
  EXPECT_EQ(e.Items[1].Code, 2);
  EXPECT_EQ(marshal(e.Any), R"([1,"two"])");
  EXPECT_EQ(marshal(e.Obj), R"({"o":{}})");
  // Raw is stored in compact form, so the spaces are gone and 2.50 becomes 2.5.
  EXPECT_EQ(e.Verbatim.text, R"({"b":[1,2.5]})");

  // Null resets what can be absent and empties lists and maps.
  Everything again = e;
  // fromValue decodes into an existing object and keeps every field the input does not name. Null
  // disengages the optionals and empties the vector, but leaves the plain string at "t".
  ASSERT_TRUE(
      fromValue(boost::json::parse(R"({"maybe":null,"maybe_nested":null,"tags":null,"text":null})"),
                again)
          .has_value());
  EXPECT_FALSE(again.Maybe.has_value());
  EXPECT_FALSE(again.MaybeNested.has_value());
  EXPECT_TRUE(again.Tags.empty());
  EXPECT_EQ(again.Text, "t");
}

// The text mixes non-ASCII, HTML characters, quotes and a newline, and the tags hold an empty
// string, so every escape and empty element must decode back to the same value and re-encode to
// the same bytes.
TEST(RecordRead, RoundTrip) {
  Everything e;
  e.Text = "héllo <world> \"q\"\n";
  e.Count = 42;
  e.Ratio = 0.1;
  e.Tags = {"", "a"};
  e.Env = {{"K", "v"}};
  e.Maybe = -1;
  e.Nested = {"n", 1};
  e.Items = {{"a", 1}, {"b", 2}};
  e.Any = boost::json::parse(R"({"a":[1.5,null,false]})");
  e.Verbatim.text = R"({"x":"y"})";
  const std::string once = marshal(e);
  auto back = unmarshal<Everything>(once);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(marshal(*back), once);
  EXPECT_EQ(back->Text, e.Text);
  EXPECT_EQ(back->Verbatim, e.Verbatim);
}

TEST(Schema, EveryKind) {
  // Properties follow field order. Vectors, optionals and the Inner marked optional allow null,
  // maps give typed additionalProperties, JSON values and Raw give {}, and each record is closed
  // with additionalProperties false. required holds the fields without omitEmpty plus count, which
  // is flagged required.
  const auto want = boost::json::parse(R"({
    "type": "object",
    "properties": {
      "text": {"type": "string", "description": "some text"},
      "flag": {"type": "boolean"},
      "count": {"type": "integer", "description": "how many"},
      "big": {"type": "integer"},
      "small": {"type": "integer"},
      "ratio": {"type": "number"},
      "tags": {"type": ["null", "array"], "items": {"type": "string"}},
      "env": {"type": "object", "additionalProperties": {"type": "string"}},
      "extra": {"type": "object", "additionalProperties": {}},
      "maybe": {"type": ["null", "integer"]},
      "nested": {"type": ["null", "object"],
                 "properties": {"name": {"type": "string"}, "code": {"type": "integer"}},
                 "required": ["name"], "additionalProperties": false},
      "maybe_nested": {"type": ["null", "object"],
                       "properties": {"name": {"type": "string"}, "code": {"type": "integer"}},
                       "required": ["name"], "additionalProperties": false},
      "items": {"type": ["null", "array"],
                "items": {"type": "object",
                          "properties": {"name": {"type": "string"}, "code": {"type": "integer"}},
                          "required": ["name"], "additionalProperties": false}},
      "any": {},
      "obj": {"type": "object", "additionalProperties": {}},
      "raw": {},
      "both": {"type": "string"},
      "Both": {"type": "string"}
    },
    "required": ["text", "count"],
    "additionalProperties": false
  })");
  EXPECT_EQ(boost::json::value(schemaOf<Everything>()), want)
      << marshalIndent(schemaOf<Everything>());
}

TEST(Schema, AllRequiredWithoutOmitEmpty) {
  // The required list keeps field order and holds just the three members without omitEmpty.
  EXPECT_EQ(marshal(schemaOf<Config>()["required"]), R"(["app_url","broker_url","device_id"])");
}

}  // namespace
}  // namespace corvane::json
