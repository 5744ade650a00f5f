#pragma once
// A handful of tools that exercise every path of the MCP layer, shared by the unit tests, the
// sample server the interop tests and the benchmark drive.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "context/context.hpp"
#include "json/json.hpp"
#include "mcp/protocol/registry.hpp"

namespace corvane::mcp::sample {

struct EchoArgs {
  std::string text;
  bool shout = false;
  static constexpr std::string_view jsonName = "EchoArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("text", &EchoArgs::text, "the text to echo"),
        json::field("shout", &EchoArgs::shout, json::omitEmpty, "upper-case the text")};
  }
};

// Declared out of alphabetical order on purpose: structured output must come back sorted.
struct EchoResult {
  std::string text;
  std::int64_t length = 0;
  std::vector<std::string> words;
  static constexpr std::string_view jsonName = "EchoResult";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("text", &EchoResult::text),
                      json::field("length", &EchoResult::length),
                      json::field("words", &EchoResult::words)};
  }
};

struct AddArgs {
  std::int64_t a = 0;
  std::int64_t b = 0;
  static constexpr std::string_view jsonName = "AddArgs";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("a", &AddArgs::a, "first addend"),
                      json::field("b", &AddArgs::b, "second addend")};
  }
};

struct AddResult {
  std::int64_t sum = 0;
  static constexpr std::string_view jsonName = "AddResult";
  static constexpr auto jsonFields() { return std::tuple{json::field("sum", &AddResult::sum)}; }
};

struct SlowArgs {
  std::int64_t max_ms = 0;
  static constexpr std::string_view jsonName = "SlowArgs";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("max_ms", &SlowArgs::max_ms, json::omitEmpty,
                                  "give up after this many milliseconds; 0 waits for a cancel")};
  }
};

struct FailArgs {
  std::string message;
  static constexpr std::string_view jsonName = "FailArgs";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("message", &FailArgs::message, "the error to fail with")};
  }
};

struct NoteArgs {
  std::string note;
  static constexpr std::string_view jsonName = "NoteArgs";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("note", &NoteArgs::note, json::omitEmpty, "ignored")};
  }
};

// echo: text back, as text content and as a record.
boost::asio::awaitable<ToolOutcome<EchoResult>> echo(ContextPtr, const CallToolRequest&, EchoArgs);
// add: the sum, output only (the layer adds the text content).
boost::asio::awaitable<ToolOutcome<AddResult>> add(ContextPtr, const CallToolRequest&, AddArgs);
// slow: waits until its call is cancelled (or max_ms passes), then reports which.
boost::asio::awaitable<ToolOutcome<boost::json::value>> slow(ContextPtr, const CallToolRequest&,
                                                             SlowArgs);
// fail: a handler error with the given message.
boost::asio::awaitable<ToolOutcome<boost::json::value>> fail(ContextPtr, const CallToolRequest&,
                                                             FailArgs);
// pixel: a text item and a 1x1 PNG image item.
boost::asio::awaitable<ToolOutcome<boost::json::value>> pixel(ContextPtr, const CallToolRequest&,
                                                              NoteArgs);
// whoami: any-value output: the call as the handler saw it.
boost::asio::awaitable<ToolOutcome<boost::json::value>> whoami(ContextPtr, const CallToolRequest&,
                                                               NoteArgs);

void addSampleTools(ToolRegistry& registry);

}  // namespace corvane::mcp::sample
