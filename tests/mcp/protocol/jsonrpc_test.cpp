/*
 * Tests parseMessage, which sorts one line of text into a request, notification, response or
 * invalid message, and the encoders that write replies. For invalid input the result carries a
 * JSON-RPC error code and text. Its id keeps the request's id when one could be read, so the error
 * can still be addressed; otherwise the id is null. Params that are not an object are flagged, not
 * rejected, and each encoder emits one compact line ending in a line feed.
 */
#include "mcp/protocol/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvane::mcp::jsonrpc {
namespace {

namespace bj = boost::json;
using Kind = Incoming::Kind;

struct Case {
  const char* name;
  std::string line;
  Kind kind;
  std::int64_t code;      // invalid messages
  const char* id;         // JSON of the id that answers go to
  const char* error_has;  // part of the error text, for invalid messages
};

TEST(ParseMessage, Classifies) {
  // Per these cases, text that cannot be read as JSON (bad syntax, trailing bytes, bad UTF-8, too
  // deep) is parse_error with a null id. Readable JSON that is not a single valid request object
  // is invalid_request, and it keeps the id only when that id is an integer or a string.
  const std::vector<Case> cases = {
      {"request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::request, 0, "1", ""},
      {"string id", R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", Kind::request, 0,
       R"("a")", ""},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       Kind::notification, 0, "null", ""},
      {"response", R"({"jsonrpc":"2.0","id":4,"result":{}})", Kind::response, 0, "4", ""},
      {"error response", R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"x"}})",
       Kind::response, 0, "4", ""},
      {"not json", "{nope", Kind::invalid, parse_error, "null", "at byte"},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", Kind::invalid,
       parse_error, "null", ""},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", Kind::invalid,
       parse_error, "null", "invalid UTF-8 at byte 34"},
      // As a JavaScript client writes a string cut inside an emoji: the half reads as U+FFFD.
      {"lone surrogate escape", R"({"jsonrpc":"2.0","id":1,"method":"\ud800"})", Kind::request, 0,
       "1", ""},
      {"too deep", std::string(10000, '['), Kind::invalid, parse_error, "null",
       "nesting deeper than"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Kind::invalid, invalid_request,
       "null", "batch"},
      {"empty batch", "[]", Kind::invalid, invalid_request, "null", "batch"},
      {"scalar", "42", Kind::invalid, invalid_request, "null", "object"},
      {"no version", R"({"id":1,"method":"ping"})", Kind::invalid, invalid_request, "1", "jsonrpc"},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", Kind::invalid,
       invalid_request, "1", "jsonrpc"},
      {"no method", R"({"jsonrpc":"2.0","id":1})", Kind::invalid, invalid_request, "1", "method"},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", Kind::invalid,
       invalid_request, "1", "method"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Kind::invalid, invalid_request,
       "null", "id"},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::invalid,
       invalid_request, "null", "id"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Kind::invalid, invalid_request,
       "null", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseMessage(c.line);
    EXPECT_EQ(m.kind, c.kind);
    // Ids are compared as serialized JSON, so 1 and "1" differ and an absent id shows as null.
    EXPECT_EQ(bj::serialize(m.id), c.id);
    if (c.kind == Kind::invalid) {
      EXPECT_EQ(m.code, c.code);
      // An empty error_has is found at position 0 in any text, so such invalid cases check only
      // kind and code.
      EXPECT_NE(m.error.find(c.error_has), std::string::npos) << m.error;
    }
  }
}

TEST(ParseMessage, LoneSurrogateHalvesReadAsReplacementCharacters) {
  // Two lone halves and one whole pair sit inside nested params, so replacement is checked below
  // the top level, not only in method.
  auto m = parseMessage(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":)"
                        R"({"content":"emoji cut \ud83d","b":"\udc00x","pair":"\ud83d\ude00"}}})");
  ASSERT_EQ(m.kind, Kind::request) << m.error;
  const auto& args = m.params.at("arguments");
  EXPECT_EQ(args.at("content"), "emoji cut \xEF\xBF\xBD");
  EXPECT_EQ(args.at("b"), "\xEF\xBF\xBDx");
  // A proper high and low pair joins into a single four-byte UTF-8 character and is not replaced.
  EXPECT_EQ(args.at("pair"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parseMessage(R"({"jsonrpc":"2.0","id":1,"method":"\ud800"})").method, "\xEF\xBF\xBD");
}

TEST(ParseMessage, ParamsMustBeAnObject) {
  // An array params still yields a request, with params_invalid set instead of the kind becoming
  // invalid.
  auto m = parseMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[1]})");
  EXPECT_EQ(m.kind, Kind::request);
  EXPECT_TRUE(m.params_invalid);
  m = parseMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"a":1}})");
  EXPECT_FALSE(m.params_invalid);
  EXPECT_EQ(bj::serialize(m.params), R"({"a":1})");
}

TEST(Encode, OneCompactLineEach) {
  EXPECT_EQ(encodeResult(7, bj::object{{"a", "<b>"}}),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"a\":\"\\u003cb\\u003e\"}}\n");
  bj::value data = bj::object{{"x", 1}};
  EXPECT_EQ(encodeError("q", invalid_params, "bad", &data),
            "{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"error\":{\"code\":-32602,\"message\":\"bad\","
            "\"data\":{\"x\":1}}}\n");
  // A null id, as for a line that could not be parsed, is written as JSON null.
  EXPECT_EQ(encodeError(nullptr, parse_error, "Parse error"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error\"}}\n");
  // idKey keeps the id's type: the number 1 and the string "1" give different keys.
  EXPECT_NE(idKey(1), idKey("1"));
}

}  // namespace
}  // namespace corvane::mcp::jsonrpc
