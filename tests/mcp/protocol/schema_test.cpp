/*
 * Tests the schema checker on a subset of JSON Schema: type names or lists of them, properties,
 * required, additionalProperties and items, plus true, false and empty schemas. Each case runs
 * through validateSchema on a freshly parsed schema and through a copy of a CompiledSchema built
 * once, and both must give the same verdict. A failure is a single message prefixed by a JSON
 * Pointer to the offending value, with "/" in a key written as "~1". Other tests refuse non-finite
 * numbers anywhere and check that schemas from json::schemaOf accept the values json::toValue
 * makes of the same record.
 */
#include "mcp/protocol/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <map>
#include <string>

#include "mcp/sample_tools.hpp"

namespace corvane::mcp {
namespace {

namespace bj = boost::json;

struct Case {
  const char* name;
  const char* schema;
  const char* instance;
  const char* want;  // "" when valid
};

TEST(ValidateSchema, Subset) {
  const char* record = R"({"type":"object","properties":{
      "id":{"type":"string"},
      "n":{"type":"integer"},
      "x":{"type":"number"},
      "ok":{"type":"boolean"},
      "tags":{"type":["null","array"],"items":{"type":"string"}},
      "env":{"type":"object","additionalProperties":{"type":"string"}},
      "any":{},
      "sub":{"type":["null","object"],"properties":{"a/b":{"type":"string"}},
             "required":["a/b"],"additionalProperties":false}},
    "required":["id"],"additionalProperties":false})";
  // An integral double such as 2.0 counts as an integer, and any integer counts as a number. A
  // non-string entry in a type list prints as an empty name between the "or"s, and an unknown name
  // matches nothing. A type that is neither a string nor a list places no limit on the value.
  const std::vector<Case> cases = {
      {"minimal", record, R"({"id":"a"})", ""},
      {"all fields", record,
       R"({"id":"a","n":-3,"x":1.5,"ok":true,"tags":["t"],"env":{"K":"v"},"any":[1,{}],
           "sub":{"a/b":"c"}})",
       ""},
      {"null list and record", record, R"({"id":"a","tags":null,"sub":null})", ""},
      {"whole double is an integer", record, R"({"id":"a","n":2.0})", ""},
      {"integer is a number", record, R"({"id":"a","x":2})", ""},
      {"missing required", record, R"({"n":1})", R"(missing required property "id")"},
      {"wrong type", record, R"({"id":7})", "/id: has type integer, want string"},
      {"fraction for integer", record, R"({"id":"a","n":1.5})",
       "/n: has type number, want integer"},
      {"not an object", record, "[]", "has type array, want object"},
      {"null arguments", record, "null", "has type null, want object"},
      {"unexpected property", record, R"({"id":"a","idd":1})", R"(unexpected property "idd")"},
      {"item type", record, R"({"id":"a","tags":["x",3]})",
       "/tags/1: has type integer, want string"},
      {"map value type", record, R"({"id":"a","env":{"K":1}})",
       "/env/K: has type integer, want string"},
      {"nested required, escaped pointer", record, R"({"id":"a","sub":{}})",
       R"(/sub: missing required property "a/b")"},
      {"nested extra", record, R"({"id":"a","sub":{"a/b":"c","d":1}})",
       R"(/sub: unexpected property "d")"},
      {"nested type", record, R"({"id":"a","sub":{"a/b":1}})",
       "/sub/a~1b: has type integer, want string"},
      {"type list", record, R"({"id":"a","tags":"x"})",
       "/tags: has type string, want null or array"},
      {"empty schema allows all", "{}", R"([1,"a",null])", ""},
      {"false schema", R"({"properties":{"a":false}})", R"({"a":1})",
       "/a: no value is allowed here"},
      {"unknown and odd type names", R"({"type":["strin",5,"null"]})", "1",
       "has type integer, want strin or  or null"},
      {"type neither a name nor a list", R"({"type":5})", "1", ""},
      {"additional members checked by a schema", R"({"additionalProperties":{"type":"string"},
          "properties":{"n":{"type":"integer"}}})",
       R"({"n":1,"s":"x","t":2})", "/t: has type integer, want string"},
      {"additional members allowed by true", R"({"additionalProperties":true})", R"({"a":1})", ""},
      {"items of any kind", R"({"items":true})", "[1,null]", ""},
      {"no items allowed", R"({"items":false})", "[1]", "/0: no value is allowed here"},
  };
  // Each schema prepared once, from a parse that is gone by the time it checks, and reused for
  // every case: a check leaves nothing behind for the next.
  std::map<std::string, CompiledSchema> prepared;
  // try_emplace keeps the first entry per schema text, so the cases sharing record compile it
  // once; the parsed value is a temporary destroyed before any check.
  for (const auto& c : cases) prepared.try_emplace(c.schema, bj::parse(c.schema));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto instance = bj::parse(c.instance);
    // Checking through a copy of the prepared schema also requires a copied CompiledSchema to work
    // on its own.
    for (const auto& r : {validateSchema(bj::parse(c.schema), instance),
                          CompiledSchema(prepared.at(c.schema)).validate(instance)}) {
      // gtest builds the streamed message only when the expectation fails, so r.error() is read
      // only on a failed result.
      if (*c.want == '\0') {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        // ASSERT_FALSE leaves the test before error() could be read from a successful result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
      }
    }
  }
}

// What the reader makes of 1e999 and -1e999 is refused wherever it stands, even where any
// number (or any value) would do: written out, it would be null.
TEST(ValidateSchema, NumbersOutOfRangeAreRefused) {
  // The "any" field has an empty schema, so its failure shows that non-finite values are refused
  // even where every value is allowed.
  const auto schema = bj::parse(R"({"type":"object","properties":{
      "x":{"type":"number"},"n":{"type":"integer"},"any":{}}})");
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    for (const char* field : {"x", "n", "any"}) {
      SCOPED_TRACE(field);
      auto r = validateSchema(schema, bj::object{{field, bad}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), fmt::format("/{}: number out of range", field));
    }
  }
  // The largest finite double is accepted, so only infinities and NaN count as out of range.
  EXPECT_TRUE(validateSchema(schema, bj::object{{"x", 1.7976931348623157e308}}));
}

TEST(ValidateSchema, InferredSchemasAcceptTheirOwnRecords) {
  sample::EchoResult out{"hi there", 8, {"hi", "there"}};
  EXPECT_TRUE(validateSchema(json::schemaOf<sample::EchoResult>(), json::toValue(out)));
  EXPECT_TRUE(validateSchema(json::schemaOf<sample::EchoResult>(),
                             json::toValue(sample::EchoResult{})));  // empty list is null
  // An empty object fails EchoArgs' inferred schema, so that schema does not accept a record with
  // no fields.
  EXPECT_FALSE(validateSchema(json::schemaOf<sample::EchoArgs>(), bj::object{}));
}

}  // namespace
}  // namespace corvane::mcp
