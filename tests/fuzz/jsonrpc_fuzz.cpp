// Fuzz target: any bytes through the MCP layer's framing and dispatcher, as standard
// input would bring them. Properties: nothing crashes or hangs; every line written is one
// line of JSON; every call started is answered exactly once unless it was cancelled.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "fuzz.hpp"
#include "mcp/protocol/dispatcher.hpp"
#include "mcp/protocol/framing.hpp"
#include "mcp/sample_tools.hpp"

namespace {

namespace bj = boost::json;
using namespace corvane::mcp;

void check(const Actions& actions) {
  for (const auto& line : actions.send) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    boost::system::error_code ec;
    auto v = bj::parse(line, ec);
    if (ec || !v.is_object()) std::abort();
  }
}

}  // namespace

int corvane::fuzz::fuzzOneJsonrpc(const std::uint8_t* data, std::size_t size) {
  // The sample tools' schemas; the harness completes calls itself, so no handler runs (and no
  // coroutine is compiled into the instrumented build).
  static ToolRegistry* registry = [] {
    auto* r = new ToolRegistry;
    auto add = [r](std::string name, bj::object input, std::optional<bj::object> output) {
      r->add(Tool{std::move(name), "sample", std::move(input), std::move(output), {}});
    };
    add("echo", corvane::json::schemaOf<sample::EchoArgs>(),
        corvane::json::schemaOf<sample::EchoResult>());
    add("add", corvane::json::schemaOf<sample::AddArgs>(),
        corvane::json::schemaOf<sample::AddResult>());
    add("slow", corvane::json::schemaOf<sample::SlowArgs>(), std::nullopt);
    add("fail", corvane::json::schemaOf<sample::FailArgs>(), std::nullopt);
    return r;
  }();
  Dispatcher dispatcher({"fuzz", "1"}, "instructions", *registry);
  // A small cap, so that the fuzzer reaches the oversized-line path too.
  LineFramer framer(4096);
  Actions actions;
  std::unordered_set<std::string> running;
  auto settle = [&] {
    check(actions);
    for (auto& call : actions.start) {
      if (!running.insert(call.key).second) std::abort();  // an id already in flight
    }
    // Finish every other call at once, with an output value that may or may not fit.
    for (auto& call : actions.start) {
      if (call.key.size() % 2 == 0) continue;
      running.erase(call.key);
      ErasedOutcome outcome;
      outcome.output = call.request.arguments;
      Actions done;
      dispatcher.completeCall(call.key, std::move(outcome), done);
      check(done);
      if (done.send.size() != 1 && !done.send.empty()) std::abort();
    }
    actions = Actions();
  };
  std::string_view input(reinterpret_cast<const char*>(data), size);
  framer.feed(
      input, [&](std::string_view line) { dispatcher.handleLine(line, actions); },
      [&] { dispatcher.handleOversized(actions); });
  framer.finish([&](std::string_view line) { dispatcher.handleLine(line, actions); });
  settle();
  dispatcher.endSession(actions);
  for (const auto& key : running) dispatcher.completeCall(key, ErasedOutcome{}, actions);
  check(actions);
  if (dispatcher.callsInFlight() != 0) std::abort();
  return 0;
}
