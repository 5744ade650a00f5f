/*
 * Tests the MCP JSON-RPC dispatcher by feeding it one line at a time and reading the Actions it
 * fills in: lines to send, tool calls to start, and call keys to cancel. The dispatcher never runs
 * a tool itself. The fixture's settle runs each started call on its own io_context and passes the
 * outcome back through completeCall, which can add more actions. The tests cover version
 * negotiation, refusing requests before initialize, listing and calling tools, malformed input,
 * cancellation and end of session, and bounds on calls in flight, parsed values and answer size.
 * They also cover stateless requests that carry a _meta envelope, and progress beats for long
 * calls.
 */
#include "mcp/protocol/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/parse.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/sample_tools.hpp"

namespace corvane::mcp {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The envelope member a stateless request puts inside params, with a protocol version and client
// capabilities; the text starts with `"_meta":`, and StatelessEnvelopeErrors cuts off that
// eight-character prefix to keep only the object.
constexpr std::string_view kEnvelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// A tool whose handler returns output that breaks its own output schema.
asio::awaitable<ErasedOutcome> brokenOutput(ContextPtr, CallToolRequest) {
  // Returns "n" as a string although the schema below requires an integer, so the dispatcher's
  // output check turns this call into an internal_error, not a tool result.
  ErasedOutcome out;
  out.output = bj::object{{"n", "not a number"}};
  co_return out;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The registry holds the sample tools plus "broken"; ListsToolsSortedWithTheirSchemas expects
    // exactly these seven names.
    sample::addSampleTools(registry_);
    Tool broken;
    broken.name = "broken";
    broken.description = "Breaks its output schema.";
    broken.input_schema = bj::parse(R"({"type":"object"})").as_object();
    broken.output_schema =
        bj::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})")
            .as_object();
    broken.invoke = brokenOutput;
    registry_.add(std::move(broken));
  }

  // Feeds one line; runs the calls it starts to completion; returns every line written.
  std::vector<bj::value> send(std::string_view line) {
    Actions actions;
    dispatcher_.handleLine(line, actions);
    return settle(actions);
  }

  // Lines already in actions come first in the returned list, then each started call's answer, in
  // start order; every line must be one JSON text ending in its only line feed.
  std::vector<bj::value> settle(Actions& actions) {
    std::vector<bj::value> out;
    for (const auto& l : actions.send) {
      EXPECT_EQ(l.back(), '\n');
      EXPECT_EQ(l.find('\n'), l.size() - 1);
      out.push_back(bj::parse(l));
    }
    for (auto& call : actions.start) {
      asio::io_context io;
      auto ctx = Context::make(io.get_executor());
      ErasedOutcome outcome;
      // The exception pointer is ignored; if the call does not finish within the five seconds
      // below, outcome stays a default ErasedOutcome and is completed as such.
      asio::co_spawn(io, call.tool->invoke(ctx, call.request),
                     [&](std::exception_ptr, ErasedOutcome o) { outcome = std::move(o); });
      io.run_for(std::chrono::seconds(5));
      Actions done;
      // Completing a call can send lines of its own, so the new actions are settled recursively
      // and their lines appended.
      dispatcher_.completeCall(call.key, std::move(outcome), done);
      for (auto& v : settle(done)) out.push_back(std::move(v));
    }
    return out;
  }

  // The one line a request is answered with.
  bj::value answer(std::string_view line) {
    // Exactly one line is expected; with none, a null value is returned so the caller's lookups
    // fail the test.
    auto got = send(line);
    EXPECT_EQ(got.size(), 1u) << line;
    return got.empty() ? bj::value() : got.front();
  }

  void initialize(std::string_view version = "2025-06-18") {
    // The client's protocol version goes in through the format argument; the test then sends
    // notifications/initialized to finish the handshake.
    auto r = answer(fmt::format(
        R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"{}",)"
        R"("capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
        version));
    ASSERT_TRUE(r.as_object().contains("result")) << bj::serialize(r);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The id is inserted raw, so a string id must be passed with its quotes ("\"two\""); extra is
  // spliced into params after "arguments" and must start with a comma.
  static std::string call(std::string_view id, std::string_view tool, std::string_view args,
                          std::string_view extra = "") {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}{}}}}})",
        id, tool, args, extra);
  }

  // registry_ is declared before dispatcher_, so it exists when dispatcher_ is constructed with
  // it.
  ToolRegistry registry_;
  Dispatcher dispatcher_{{"sample", "1.2.3"}, "Use the tools.", registry_};
};

TEST_F(DispatcherTest, InitializeNegotiatesTheVersion) {
  // Versions in the dispatcher's session list are echoed back; any other version, including the
  // one kEnvelope uses, is answered with the newest session version.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& [asked, want] : cases) {
    SCOPED_TRACE(asked);
    auto r = answer(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}"}}}})",
        asked));
    const auto& result = r.at("result");
    EXPECT_EQ(result.at("protocolVersion"), bj::value(want));
    EXPECT_EQ(bj::serialize(result.at("serverInfo")), R"({"name":"sample","version":"1.2.3"})");
    EXPECT_EQ(result.at("instructions"), bj::value("Use the tools."));
    EXPECT_EQ(bj::serialize(result.at("capabilities")),
              R"({"logging":{},"tools":{"listChanged":true}})");
  }
  // An initialize with no protocolVersion is a params error, not a fallback to a default.
  auto bad = answer(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  EXPECT_EQ(bad.at("error").at("code"), bj::value(jsonrpc::invalid_params));
}

TEST_F(DispatcherTest, RefusesRequestsBeforeInitialize) {
  struct Case {
    const char* line;
    std::int64_t code;  // 0: a result
  };
  // Before initialize, known tool and logging methods are refused as invalid_request, while
  // unknown methods still get method_not_found; ping and server/discover are answered.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", jsonrpc::invalid_request},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add"}})",
       jsonrpc::invalid_request},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"info"}})",
       jsonrpc::invalid_request},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", jsonrpc::method_not_found},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = answer(c.line);
    EXPECT_EQ(r.at("id"), bj::value(1));
    if (c.code == 0) {
      EXPECT_TRUE(r.as_object().contains("result"));
    } else {
      EXPECT_EQ(r.at("error").at("code"), bj::value(c.code));
    }
  }
  // None of the refused requests above counted as the handshake.
  EXPECT_FALSE(dispatcher_.initialized());
  initialize();
  EXPECT_TRUE(
      answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").as_object().contains("result"));
  // Once initialized, logging/setLevel without a level is a params error; a valid level is
  // answered with an empty object.
  auto level = answer(R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{}})");
  EXPECT_EQ(level.at("error").at("code"), bj::value(jsonrpc::invalid_params));
  level =
      answer(R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"debug"}})");
  EXPECT_EQ(bj::serialize(level.at("result")), "{}");
}

TEST_F(DispatcherTest, ListsToolsSortedWithTheirSchemas) {
  initialize();
  auto r = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  const auto& tools = r.at("result").at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.emplace_back(t.at("name").as_string());
    EXPECT_EQ(t.at("inputSchema").at("type"), bj::value("object"));
    // Only tools registered with a record output type (echo, add and broken here) advertise an
    // outputSchema.
    const bool record_output =
        names.back() == "echo" || names.back() == "add" || names.back() == "broken";
    EXPECT_EQ(t.as_object().contains("outputSchema"), record_output) << names.back();
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"add", "broken", "echo", "fail", "pixel", "slow", "whoami"}));
  // Sorted by name, index 2 is "echo"; its input schema lists properties and required fields and
  // forbids extra properties.
  EXPECT_EQ(bj::serialize(tools[2].at("inputSchema")),
            R"({"type":"object","properties":{"text":{"type":"string","description":"the text )"
            R"(to echo"},"shout":{"type":"boolean","description":"upper-case the text"}},)"
            R"("required":["text"],"additionalProperties":false})");
}

TEST_F(DispatcherTest, CallsTools) {
  initialize();
  struct Case {
    const char* name;
    std::string line;
    const char* want;  // the result, compact
  };
  // Failures inside a call (schema validation, decoding into the argument type, the handler's own
  // error) come back as results with isError, not as JSON-RPC errors. Structured content is
  // serialized with sorted keys, and when the handler gives no text it is also the text content.
  const std::vector<Case> cases = {
      {"record output keeps the handler's content, sorted structured content",
       call("1", "echo", R"({"text":"a <b>","shout":true})"),
       R"({"content":[{"type":"text","text":"A <B>"}],)"
       R"("structuredContent":{"length":5,"text":"A <B>","words":["A","<B>"]}})"},
      {"output only: the text content is the sorted JSON", call("1", "add", R"({"a":2,"b":40})"),
       R"({"content":[{"type":"text","text":"{\"sum\":42}"}],"structuredContent":{"sum":42}})"},
      {"missing argument", call("1", "echo", "{}"),
       R"({"content":[{"type":"text","text":"validating \"arguments\": missing required )"
       R"(property \"text\""}],"isError":true})"},
      {"wrong type", call("1", "add", R"({"a":"2","b":1})"),
       R"({"content":[{"type":"text","text":"validating \"arguments\": /a: has type string, )"
       R"(want integer"}],"isError":true})"},
      {"unknown argument", call("1", "add", R"({"a":1,"b":1,"c":1})"),
       R"({"content":[{"type":"text","text":"validating \"arguments\": unexpected property )"
       R"(\"c\""}],"isError":true})"},
      {"arguments not an object", call("1", "add", "[1,2]"),
       R"({"content":[{"type":"text","text":"validating \"arguments\": has type array, want )"
       R"(object"}],"isError":true})"},
      {"valid but does not decode", call("1", "add", R"({"a":1e30,"b":1})"),
       R"({"content":[{"type":"text","text":"json: cannot unmarshal number 1e+30 into field )"
       R"(AddArgs.a of type int64"}],"isError":true})"},
      {"handler error", call("1", "fail", R"({"message":"it broke"})"),
       R"({"content":[{"type":"text","text":"it broke"}],"isError":true})"},
      {"image content", call("1", "pixel", "{}"),
       R"({"content":[{"type":"text","text":"one pixel"},{"type":"image","data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=","mimeType":"image/png"}]})"},
      {"any output, arguments omitted",
       R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"whoami","_meta":{"progressToken":9}}})",
       R"({"content":[{"type":"text","text":"{\"arguments\":{},\"id\":\"w\",\"name\":\"whoami\",)"
       R"(\"progress_token\":9,\"protocol_version\":\"2025-06-18\"}"}],"structuredContent":)"
       R"({"arguments":{},"id":"w","name":"whoami","progress_token":9,)"
       R"("protocol_version":"2025-06-18"}})"},
      {"any output is sorted at every depth, inside arrays too",
       R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"whoami",)"
       R"("arguments":{"note":"n"},"_meta":{"progressToken":{"z":[{"y":1,"x":[{"d":0,"c":0}]}],)"
       R"("a":"b"}}}})",
       R"({"content":[{"type":"text","text":"{\"arguments\":{\"note\":\"n\"},\"id\":\"w\",)"
       R"(\"name\":\"whoami\",\"progress_token\":{\"a\":\"b\",\"z\":[{\"x\":[{\"c\":0,)"
       R"(\"d\":0}],\"y\":1}]},\"protocol_version\":\"2025-06-18\"}"}],"structuredContent":)"
       R"({"arguments":{"note":"n"},"id":"w","name":"whoami","progress_token":{"a":"b","z":)"
       R"([{"x":[{"c":0,"d":0}],"y":1}]},"protocol_version":"2025-06-18"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(c.line);
    ASSERT_TRUE(r.as_object().contains("result")) << bj::serialize(r);
    EXPECT_EQ(bj::serialize(r.at("result")), c.want);
  }
  // settle completed every call, so nothing is left in flight.
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
}

TEST_F(DispatcherTest, CallErrorsAreProtocolErrors) {
  initialize();
  struct Case {
    const char* name;
    std::string line;
    std::int64_t code;
    const char* message;
  };
  // Unlike the tool failures in CallsTools, these are JSON-RPC errors: bad call parameters get
  // invalid_params, and output that breaks the tool's own schema gets internal_error naming the
  // tool.
  const std::vector<Case> cases = {
      {"unknown tool", call("1", "nope", "{}"), jsonrpc::invalid_params, R"(unknown tool "nope")"},
      {"no name", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})",
       jsonrpc::invalid_params, R"(tools/call needs a tool "name")"},
      {"params not an object", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})",
       jsonrpc::invalid_params, "params must be an object"},
      {"output breaks the output schema", call("1", "broken", "{}"), jsonrpc::internal_error,
       R"(tool "broken": validating tool output: /n: has type string, want integer)"},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       jsonrpc::method_not_found, "Method not found: prompts/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(c.line);
    ASSERT_TRUE(r.as_object().contains("error")) << bj::serialize(r);
    EXPECT_EQ(r.at("id"), bj::value(1));
    EXPECT_EQ(r.at("error").at("code"), bj::value(c.code));
    EXPECT_EQ(r.at("error").at("message"), bj::value(c.message));
  }
}

TEST_F(DispatcherTest, BadInputGetsErrorsOrIsIgnored) {
  struct Case {
    const char* name;
    std::string line;
    std::int64_t code;  // 0: no answer at all
  };
  // Unparsable text, invalid UTF-8 and nesting 10000 levels deep are parse errors; a batch or a
  // missing "jsonrpc" is invalid_request. Responses and notifications get no answer, even unknown
  // ones or ones with bad params.
  const std::vector<Case> cases = {
      {"not json", "hello", jsonrpc::parse_error},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xc3\x28\"}",
       jsonrpc::parse_error},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), jsonrpc::parse_error},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", jsonrpc::invalid_request},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", jsonrpc::invalid_request},
      {"response", R"({"jsonrpc":"2.0","id":1,"result":{}})", 0},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", 0},
      {"cancel of nothing",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})", 0},
      {"notification with bad params",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":7})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.line);
    if (c.code == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("error").at("code"), bj::value(c.code));
  }
  Actions actions;
  // An oversized line is answered with id null, since no id was read from it; the message states
  // the byte bound.
  dispatcher_.handleOversized(actions);
  ASSERT_EQ(actions.send.size(), 1u);
  EXPECT_EQ(actions.send[0],
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid "
            "Request: message longer than 16777216 bytes\"}}\n");
  // None of it got in the way.
  initialize();
  EXPECT_TRUE(answer(call("1", "add", R"({"a":1,"b":2})")).as_object().contains("result"));
}

TEST_F(DispatcherTest, CancelledCallGetsNoAnswer) {
  initialize();
  Actions started;
  // A slow call yields only a start action; its answer waits for completeCall.
  dispatcher_.handleLine(call("7", "slow", "{}"), started);
  ASSERT_EQ(started.start.size(), 1u);
  EXPECT_TRUE(started.send.empty());
  const auto key = started.start[0].key;
  EXPECT_EQ(dispatcher_.callsInFlight(), 1u);

  // The same id again while the first call runs is refused.
  auto dup = answer(call("7", "add", R"({"a":1,"b":2})"));
  EXPECT_EQ(dup.at("error").at("code"), bj::value(jsonrpc::invalid_request));

  Actions cancelled;
  dispatcher_.handleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})",
      cancelled);
  // A cancellation naming the in-flight id produces a cancel action with that call's key and sends
  // nothing.
  EXPECT_EQ(cancelled.cancel, std::vector<std::string>{key});
  EXPECT_TRUE(cancelled.send.empty());

  Actions done;
  ErasedOutcome outcome;
  outcome.error = Error("cancelled");
  // Completing a cancelled call sends no answer but still frees its slot and its id.
  dispatcher_.completeCall(key, std::move(outcome), done);
  EXPECT_TRUE(done.send.empty());
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  // The id is free again.
  EXPECT_TRUE(answer(call("7", "add", R"({"a":1,"b":2})")).as_object().contains("result"));
}

TEST_F(DispatcherTest, EndOfSessionCancelsEveryCallButStillAnswers) {
  initialize();
  Actions started;
  dispatcher_.handleLine(call("1", "slow", "{}"), started);
  dispatcher_.handleLine(call("\"two\"", "slow", "{}"), started);
  ASSERT_EQ(started.start.size(), 2u);
  Actions end;
  // endSession produces a cancel action for every call in flight; unlike notifications/cancelled,
  // completing such a call still sends an answer.
  dispatcher_.endSession(end);
  EXPECT_EQ(end.cancel.size(), 2u);
  Actions done;
  dispatcher_.completeCall(started.start[0].key, ErasedOutcome{{}, {}, Error("cancelled")}, done);
  ASSERT_EQ(done.send.size(), 1u);
  // An error outcome is answered as a tool result with isError, not as a JSON-RPC error.
  EXPECT_NE(done.send[0].find(R"("isError":true)"), std::string::npos);
}

TEST_F(DispatcherTest, RefusesCallsBeyondTheInFlightBound) {
  initialize();
  Actions started;
  // Ids start at 100 so they do not clash with ids 1 and 2, which the requests below use.
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) {
    dispatcher_.handleLine(call(std::to_string(i + 100), "slow", "{}"), started);
  }
  EXPECT_EQ(started.start.size(), kMaxCallsInFlight);
  EXPECT_TRUE(started.send.empty());
  auto busy = answer(call("1", "add", R"({"a":1,"b":2})"));
  // Only tools/call is limited by the bound: the extra call gets server_busy while ping is still
  // answered.
  EXPECT_EQ(busy.at("error").at("code"), bj::value(jsonrpc::server_busy));
  // Other requests are still served.
  EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").as_object().contains("result"));
  Actions done;
  // Completing one call frees a slot, so the same call is accepted again.
  dispatcher_.completeCall(started.start[0].key, ErasedOutcome{}, done);
  EXPECT_TRUE(answer(call("1", "add", R"({"a":1,"b":2})")).as_object().contains("result"));
}

// Arguments holding `n` JSON values in all, keys included: {"v":[0,0,...]}.
std::string manyValues(std::size_t n) {
  // The object, the key "v" and the array count as three values, so n-3 zeros follow; for n = 5
  // the text is {"v":[0,0]}. For n of 3 or less the array is empty.
  std::string zeros;
  zeros.reserve(2 * n);
  for (std::size_t i = 3; i < n; ++i) zeros += i == 3 ? "0" : ",0";
  return R"({"v":[)" + zeros + "]}";
}

// The bytes of a line do not bound what it costs once parsed: each value counts, per message
// and across the calls in flight.
TEST_F(DispatcherTest, ParsedValuesAreBoundedPerMessageAndInFlight) {
  initialize();
  // One value over the per-message bound refuses the whole line as invalid_request, with id null.
  auto huge = answer(call("1", "broken", manyValues(json::kMaxValues + 1)));
  EXPECT_EQ(huge.at("id"), nullptr);
  EXPECT_EQ(huge.at("error").at("code"), bj::value(jsonrpc::invalid_request));
  EXPECT_EQ(huge.at("error").at("message"),
            "Invalid Request: message holds more than 1048576 JSON values");

  // Each call below holds three quarters of a message's bound in far fewer bytes than the
  // byte bound: two fit in flight, a third is refused until one has finished.
  constexpr std::size_t per_call = json::kMaxValues * 3 / 4;
  // The margin of 100 leaves room for the values around the arguments in each request, so two
  // calls fit below the in-flight bound and a third does not.
  static_assert(2 * per_call + 100 < kMaxCallValuesInFlight);
  static_assert(3 * per_call > kMaxCallValuesInFlight);
  const std::string args = manyValues(per_call);
  Actions started;
  dispatcher_.handleLine(call("10", "broken", args), started);
  dispatcher_.handleLine(call("11", "broken", args), started);
  EXPECT_EQ(started.start.size(), 2u);
  auto busy = answer(call("12", "broken", args));
  EXPECT_EQ(busy.at("error").at("code"), bj::value(jsonrpc::server_busy)) << bj::serialize(busy);
  // Small calls still fit beside them.
  EXPECT_TRUE(answer(call("13", "add", R"({"a":1,"b":2})")).as_object().contains("result"));
  Actions done;
  dispatcher_.completeCall(started.start[0].key, ErasedOutcome{}, done);
  Actions again;
  // Completing call 10 gave back its values, so the refused call now starts.
  dispatcher_.handleLine(call("12", "broken", args), again);
  EXPECT_EQ(again.start.size(), 1u);
  EXPECT_TRUE(again.send.empty());
}

// No answer line is longer than the server's own input bound: a bigger result becomes a
// tool error that says why.
TEST_F(DispatcherTest, ResultsPastTheAnswerBoundBecomeToolErrors) {
  initialize();
  // '<' is written as \u003c, six bytes, in the text and again in the structured content.
  const std::string text(kMaxAnswerBytes / 8, '<');
  // The answer is a tool error whose message gives the result's size and the bound, not an
  // over-long line.
  auto r = answer(call("1", "echo", R"({"text":")" + text + R"("})"));
  const auto& result = r.at("result").as_object();
  EXPECT_EQ(result.at("isError"), true);
  const std::string message(result.at("content").at(0).at("text").as_string());
  EXPECT_TRUE(message.starts_with("tool \"echo\": result of ")) << message;
  EXPECT_TRUE(message.ends_with(" bytes is larger than the 16777216 bytes one message may carry"))
      << message;
  // Just below the bound goes out as it is.
  auto fits = answer(call("2", "echo", R"({"text":")" + std::string(512 << 10, '<') + R"("})"));
  EXPECT_FALSE(fits.at("result").as_object().contains("isError"));
}

// A request whose params carry the envelope is served without initialize. Results gain resultType
// "complete", serverInfo moves into _meta, and discover and tools/list also carry ttlMs and
// cacheScope.
TEST_F(DispatcherTest, StatelessRequestsNeedNoInitialize) {
  auto discover = answer(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" +
                         std::string(kEnvelope) + "}}");
  EXPECT_EQ(bj::serialize(discover.at("result")),
            R"({"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26",)"
            R"("2024-11-05"],"capabilities":{"logging":{},"tools":{"listChanged":true}},)"
            R"("instructions":"Use the tools.","resultType":"complete","ttlMs":300000,)"
            R"("cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"sample","version":"1.2.3"}}})");

  auto list = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" +
                     std::string(kEnvelope) + "}}");
  const auto& result = list.at("result").as_object();
  EXPECT_EQ(result.at("resultType"), bj::value("complete"));
  EXPECT_EQ(result.at("ttlMs"), bj::value(300000));
  EXPECT_EQ(result.at("cacheScope"), bj::value("private"));
  EXPECT_EQ(result.at("tools").as_array().size(), 7u);
  EXPECT_TRUE(result.at("_meta").as_object().contains("io.modelcontextprotocol/serverInfo"));

  auto called = answer(call("3", "add", R"({"a":1,"b":2})", "," + std::string(kEnvelope)));
  EXPECT_EQ(bj::serialize(called.at("result")),
            R"({"content":[{"type":"text","text":"{\"sum\":3}"}],"structuredContent":{"sum":3},)"
            R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"sample","version":"1.2.3"}}})");
  // Failed argument validation is still a tool result with isError, and it keeps resultType
  // "complete".
  auto invalid = answer(call("4", "add", "{}", "," + std::string(kEnvelope)));
  EXPECT_EQ(invalid.at("result").at("isError"), bj::value(true));
  EXPECT_EQ(invalid.at("result").at("resultType"), bj::value("complete"));
  // Stateless requests leave the session uninitialized.
  EXPECT_FALSE(dispatcher_.initialized());
}

TEST_F(DispatcherTest, StatelessEnvelopeErrors) {
  struct Case {
    const char* name;
    std::string meta;
    std::string method;
    std::int64_t code;
  };
  // A missing or malformed envelope field is invalid_params; an unknown version gets its own error
  // code; ping is not served with an envelope; a session version in the envelope still needs
  // initialize.
  const std::vector<Case> cases = {
      {"no client capabilities", R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})",
       "tools/list", jsonrpc::invalid_params},
      {"capabilities not an object",
       R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":[]})",
       "tools/list", jsonrpc::invalid_params},
      {"version not a string", R"({"io.modelcontextprotocol/protocolVersion":20260728})",
       "tools/list", jsonrpc::invalid_params},
      {"unknown version",
       R"({"io.modelcontextprotocol/protocolVersion":"2027-01-01",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}})",
       "tools/list", jsonrpc::unsupported_protocol_version},
      {"method outside the era", std::string(kEnvelope.substr(8)), "ping",
       jsonrpc::method_not_found},
      {"a session-era version still needs initialize",
       R"({"io.modelcontextprotocol/protocolVersion":"2025-06-18",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}})",
       "tools/list", jsonrpc::invalid_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{"_meta":{}}}}})", c.method, c.meta));
    ASSERT_TRUE(r.as_object().contains("error")) << bj::serialize(r);
    EXPECT_EQ(r.at("error").at("code"), bj::value(c.code));
    // The error data echoes the requested version and lists the supported ones, the newest first.
    if (c.code == jsonrpc::unsupported_protocol_version) {
      EXPECT_EQ(r.at("error").at("data").at("requested"), bj::value("2027-01-01"));
      EXPECT_EQ(r.at("error").at("data").at("supported").as_array().front(),
                bj::value("2026-07-28"));
    }
  }
}

// A tool that may run long, its budget in the argument `max_ms` (read as seconds here).
class ProgressBeatTest : public DispatcherTest {
 protected:
  ProgressBeatTest() {
    // The ProgressBeat names the argument that holds the call's budget; the constructor also
    // initializes, so each test starts in an initialized session.
    registry_.addTool<sample::SlowArgs, bj::value>("long", "Beats while it waits.", sample::slow,
                                                   ProgressBeat{"max_ms"});
    initialize();
  }

  // Starts one call; returns its key and whether it beats.
  std::pair<std::string, bool> start(std::string_view line) {
    Actions started;
    dispatcher_.handleLine(line, started);
    EXPECT_EQ(started.start.size(), 1u) << line;
    if (started.start.empty()) return {"", false};
    // beat tells whether the dispatcher will send progress notifications for this call.
    return {started.start[0].key, started.start[0].beat};
  }

  // The lines one beat sends.
  std::vector<std::string> beat(const std::string& key, std::chrono::milliseconds elapsed) {
    Actions out;
    // progressBeat returns whether it sent something, and that must agree with the lines it added.
    const bool more = dispatcher_.progressBeat(key, elapsed, out);
    EXPECT_EQ(more, !out.send.empty());
    return out.send;
  }
};

TEST_F(ProgressBeatTest, BeatsCarryTheTokenAsSentTheElapsedTimeAndTheBudget) {
  struct Case {
    std::string name, id, args, meta;
    std::chrono::milliseconds elapsed;
    std::string want;  // the line, without its line feed
  };
  // progress is the elapsed time in seconds, fractional below one (250 ms gives 0.25); the message
  // rounds down to whole seconds; total is the budget argument and is left out without one; the
  // token keeps its JSON type (7 versus "7").
  const Case cases[] = {
      {"integer token, a budget", "1", R"({"max_ms":900})", R"(,"_meta":{"progressToken":7})",
       std::chrono::seconds(5),
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,)"
       R"("progress":5,"total":900,"message":"long still running after 5 s"}})"},
      {"string token, no budget", "2", "{}", R"(,"_meta":{"progressToken":"7"})",
       std::chrono::seconds(10),
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"7",)"
       R"("progress":10,"message":"long still running after 10 s"}})"},
      {"a beat shorter than a second", "3", "{}", R"(,"_meta":{"progressToken":"t"})",
       std::chrono::milliseconds(250),
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t",)"
       R"("progress":0.25,"message":"long still running after 0 s"}})"},
  };
  for (const auto& c : cases) {
    auto [key, beats] = start(call(c.id, "long", c.args, c.meta));
    EXPECT_TRUE(beats) << c.name;
    auto sent = beat(key, c.elapsed);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0], c.want + "\n") << c.name;
  }
}

TEST_F(ProgressBeatTest, NoBeatWithoutATokenOrForAQuickTool) {
  auto [quiet_key, quiet_beats] = start(call("1", "long", "{}"));
  // Without a progress token there is nothing to send progress to, so the call does not beat.
  EXPECT_FALSE(quiet_beats);
  EXPECT_TRUE(beat(quiet_key, std::chrono::seconds(5)).empty());

  auto [quick_key, quick_beats] = start(call("2", "slow", "{}", R"(,"_meta":{"progressToken":1})"));
  // "slow" is registered without a ProgressBeat, so even with a token it never beats.
  EXPECT_FALSE(quick_beats);
  EXPECT_TRUE(beat(quick_key, std::chrono::seconds(5)).empty());
}

TEST_F(ProgressBeatTest, NoBeatAfterTheAnswerOrTheCancel) {
  auto [answered, b1] = start(call("1", "long", "{}", R"(,"_meta":{"progressToken":1})"));
  auto [cancelled, b2] = start(call("2", "long", "{}", R"(,"_meta":{"progressToken":2})"));
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(beat(answered, std::chrono::seconds(5)).size(), 1u);

  // A beat that fires in the same turn as the answer but runs after it sends nothing.
  Actions done;
  dispatcher_.completeCall(answered, ErasedOutcome{}, done);
  EXPECT_EQ(done.send.size(), 1u);
  // Once the answer has gone out, the call's key no longer beats.
  EXPECT_TRUE(beat(answered, std::chrono::seconds(10)).empty());

  Actions cancel;
  dispatcher_.handleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})", cancel);
  // A cancelled call also stops beating, even before its completion arrives.
  EXPECT_TRUE(beat(cancelled, std::chrono::seconds(5)).empty());
}

}  // namespace
}  // namespace corvane::mcp
