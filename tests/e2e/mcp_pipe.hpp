#pragma once
// An MCP client on the pipes of `corvane stdio`: one JSON-RPC message per line each way. Every
// line on standard output must be a JSON-RPC message; one that is not fails the test. Waiting
// for an answer pumps the child's pipes, so its standard error keeps flowing and a call that
// never returns fails the test at its bound instead of hanging it.
//
//   McpPipe mcp(env_);
//   mcp.initialize();
//   auto result = mcp.tool("sandbox_create", {{"sandbox_id", "sb1"}});
//   EXPECT_FALSE(isError(result));

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run.hpp"

namespace corvane::e2e {

class McpPipe {
 public:
  // Starts `corvane stdio args...`; `timeout` bounds the whole process.
  explicit McpPipe(const Env& env,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(40000),
                   const std::vector<std::string>& args = {});

  Process& proc() { return proc_; }

  // Writes a request and returns its id.
  int send(std::string_view method, boost::json::value params = boost::json::object{});
  int sendTool(std::string_view name, boost::json::object args);
  void notify(std::string_view method);

  // Pumps the pipes until `done()` or `timeout`; true when done.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // The response carrying `id`; notifications and other responses are passed over. Fails the
  // test (and returns an empty object) when it does not come within `timeout`.
  boost::json::object response(int id, std::chrono::milliseconds timeout = kAnswerBound);
  boost::json::object call(std::string_view method,
                           boost::json::value params = boost::json::object{});

  // initialize + initialized; returns the initialize result.
  boost::json::object initialize();

  // The tool result (content, structuredContent, isError) answering `id`; a response without
  // one fails the test.
  boost::json::object toolResult(int id, std::chrono::milliseconds timeout = kAnswerBound);
  // A tools/call and its result.
  boost::json::object tool(std::string_view name, boost::json::object args = {});

 private:
  // Generous: a call answered at all is answered well within it; only a hang reaches it.
  static constexpr std::chrono::milliseconds kAnswerBound{20000};

  static std::vector<std::string> withStdio(const std::vector<std::string>& args);

  Process proc_;
  int next_id_ = 1;
  std::size_t consumed_ = 0;  // bytes of standard output already read as lines
};

// Whether a tool result says the call failed.
bool isError(const boost::json::object& result);
// The text of a tool result's first content item; empty when there is none.
std::string firstText(const boost::json::object& result);

}  // namespace corvane::e2e
