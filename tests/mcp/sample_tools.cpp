/*
 * Implements the sample tools and registers them. Each handler is a coroutine that takes the
 * call's context, the request and its already-decoded argument record, and returns a ToolOutcome
 * whose three positions are an optional CallToolResult, an optional structured value and an
 * optional Error. fail, and slow when its call is cancelled, fill only the Error; add and whoami
 * leave the CallToolResult empty and return only the structured value. The handlers share no
 * state, and addSampleTools is the one function callers need.
 */
#include "mcp/sample_tools.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <sstream>

namespace corvane::mcp::sample {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Shouting happens before length and words are taken, so both describe the shouted text: "hi
// there" with shout set gives text "HI THERE", length 8 and words ["HI","THERE"].
asio::awaitable<ToolOutcome<EchoResult>> echo(ContextPtr, const CallToolRequest&, EchoArgs args) {
  EchoResult out;
  out.text = args.text;
  if (args.shout) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative
    // values, which it does not accept.
    for (auto& c : out.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The length counts bytes, not characters, so multi-byte UTF-8 text reports more than its
  // visible length.
  out.length = static_cast<std::int64_t>(out.text.size());
  std::istringstream words(out.text);
  // operator>> skips runs of whitespace, so leading, trailing or doubled spaces produce no empty
  // words, and empty text leaves words empty.
  for (std::string w; words >> w;) out.words.push_back(w);
  CallToolResult result;
  result.content.push_back(textContent(out.text));
  co_return ToolOutcome<EchoResult>{std::move(result), std::move(out), std::nullopt};
}

asio::awaitable<ToolOutcome<AddResult>> add(ContextPtr, const CallToolRequest&, AddArgs args) {
  // Only the record is returned; no content item is built here.
  co_return ToolOutcome<AddResult>{std::nullopt, AddResult{args.a + args.b}, std::nullopt};
}

namespace {
asio::awaitable<void> sleepMs(std::int64_t ms) {
  // The timer takes the coroutine's own executor, so it runs on whatever io_context invoked the
  // tool.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

asio::awaitable<ToolOutcome<boost::json::value>> slow(ContextPtr ctx, const CallToolRequest&,
                                                      SlowArgs args) {
  // A max_ms of zero or below takes the else branch and waits with no time limit.
  if (args.max_ms > 0) {
    // With the || operator, whichever of the sleep and ctx->done() finishes first ends the wait,
    // and the other is cancelled.
    co_await (sleepMs(args.max_ms) || ctx->done());
  } else {
    co_await ctx->done();
  }
  // The outcome is decided by ctx->cancelled(), not by which wait won. A cancel reports the Error;
  // a finished sleep reports "slept" as text content.
  if (ctx->cancelled()) co_return ToolOutcome<boost::json::value>{{}, {}, Error("cancelled")};
  CallToolResult result;
  result.content.push_back(textContent("slept"));
  co_return ToolOutcome<boost::json::value>{std::move(result), {}, {}};
}

asio::awaitable<ToolOutcome<boost::json::value>> fail(ContextPtr, const CallToolRequest&,
                                                      FailArgs args) {
  co_return ToolOutcome<boost::json::value>{{}, {}, Error(args.message)};
}

asio::awaitable<ToolOutcome<boost::json::value>> pixel(ContextPtr, const CallToolRequest&,
                                                       NoteArgs) {
  // A 1x1 transparent PNG.
  static constexpr std::string_view kPng =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII"
      "=";
  CallToolResult result;
  result.content.push_back(textContent("one pixel"));
  // The Base64 text goes out unchanged as the image item's data, after a text item, so the result
  // holds two content items.
  result.content.push_back(imageContent(boost::json::string(kPng), "image/png"));
  co_return ToolOutcome<boost::json::value>{std::move(result), {}, {}};
}

asio::awaitable<ToolOutcome<boost::json::value>> whoami(ContextPtr, const CallToolRequest& request,
                                                        NoteArgs) {
  boost::json::object seen;
  seen["name"] = request.name;
  seen["id"] = request.id;
  seen["protocol_version"] = request.protocol_version;
  seen["arguments"] = request.arguments;
  // The progress token is copied only when the request carried one, so its key is absent
  // otherwise.
  if (request.progress_token) seen["progress_token"] = *request.progress_token;
  // The request's fields go back as the structured value, and the CallToolResult stays empty.
  co_return ToolOutcome<boost::json::value>{{}, boost::json::value(std::move(seen)), {}};
}

void addSampleTools(ToolRegistry& registry) {
  // Registered out of name order on purpose: tools/list sorts them.
  registry.addTool<EchoArgs, EchoResult>("echo", "Echoes its text back.", echo);
  registry.addTool<SlowArgs, boost::json::value>("slow", "Waits until cancelled.", slow);
  registry.addTool<AddArgs, AddResult>("add", "Adds two integers.", add);
  registry.addTool<FailArgs, boost::json::value>("fail", "Always fails.", fail);
  registry.addTool<NoteArgs, boost::json::value>("pixel", "Returns a one-pixel image.", pixel);
  registry.addTool<NoteArgs, boost::json::value>("whoami", "Returns the call as it arrived.",
                                                 whoami);
}

}  // namespace corvane::mcp::sample
