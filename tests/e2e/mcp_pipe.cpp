/*
 * Drives a `stdio` child of the binary as a JSON-RPC client. Requests go out as one serialized
 * object per line on stdin, with integer ids that count up from 1. Responses are found by scanning
 * stdout line by line from the offset `consumed_`. All waiting goes through `pumpUntil`, which has
 * the process move pipe bytes in 20 ms slices until a predicate holds or a deadline passes.
 * `response` consumes every complete line it scans, so a response for some other id is dropped and
 * a later `response` for that id will not find it.
 */
#include "e2e/mcp_pipe.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace corvane::e2e {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// `withStdio` puts `stdio` ahead of the caller's arguments, and `timeout` is handed to the process
// as its overall bound.
McpPipe::McpPipe(const Env& env, std::chrono::milliseconds timeout,
                 const std::vector<std::string>& args)
    : proc_(withStdio(args), env, {}, Options{.timeout = timeout}, true) {}

std::vector<std::string> McpPipe::withStdio(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"stdio"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Ids are taken from `next_id_` in order. A notification (`notify`) carries no id, so no response
// is ever looked for.
int McpPipe::send(std::string_view method, json::value params) {
  int id = next_id_++;
  json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  proc_.writeStdin(json::serialize(msg) + "\n");
  return id;
}

int McpPipe::sendTool(std::string_view name, json::object args) {
  return send("tools/call", {{"name", name}, {"arguments", std::move(args)}});
}

void McpPipe::notify(std::string_view method) {
  json::object msg{{"jsonrpc", "2.0"}, {"method", method}};
  proc_.writeStdin(json::serialize(msg) + "\n");
}

// `done` is checked before each slice, so a predicate that already holds returns true without
// pumping. The deadline is checked only after `done`, so a predicate that becomes true on the last
// slice still counts.
bool McpPipe::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // Waiting for a byte that never appears makes `waitFor` spend the whole slice reading the
    // child's pipes into `out()` and `err()`.
    proc_.waitFor("\x01", std::chrono::milliseconds(20));  // never shows: just moves bytes
  }
  return true;
}

json::object McpPipe::response(int id, std::chrono::milliseconds timeout) {
  json::object found;
  const bool got = pumpUntil(
      [&] {
        const std::string& out = proc_.out();
        std::size_t nl;
        // Only complete lines are taken: a line still missing its newline stays past `consumed_`
        // for the next round.
        while ((nl = out.find('\n', consumed_)) != std::string::npos) {
          std::string line = out.substr(consumed_, nl - consumed_);
          consumed_ = nl + 1;
          json::error_code ec;
          auto v = json::parse(line, ec);
          // A bad line records a failure but scanning goes on, so the wanted response can still be
          // found after it.
          if (ec || !v.is_object()) {
            ADD_FAILURE() << "not a JSON-RPC line on stdout: " << line;
            continue;
          }
          auto& o = v.as_object();
          // Only an integer id equal to `id` matches. Notifications and other responses are
          // consumed and discarded.
          if (auto* i = o.if_contains("id"); i && i->is_int64() && i->as_int64() == id) {
            found = std::move(o);
            return true;
          }
        }
        return false;
      },
      timeout);
  // On timeout `found` is still empty, which callers such as `toolResult` use to avoid a second
  // failure.
  if (!got) {
    ADD_FAILURE() << "no response " << id << " within " << timeout.count()
                  << " ms\nstdout: " << proc_.out() << "\nstderr: " << proc_.err();
  }
  return found;
}

json::object McpPipe::call(std::string_view method, json::value params) {
  return response(send(method, std::move(params)));
}

json::object McpPipe::initialize() {
  auto r = call("initialize", {{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object{}},
                               {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  notify("notifications/initialized");
  // An error response has no object `result`, so it fails the test and yields an empty object.
  if (auto* res = r.if_contains("result"); res && res->is_object()) return res->as_object();
  ADD_FAILURE() << "initialize failed: " << json::serialize(r);
  return {};
}

json::object McpPipe::toolResult(int id, std::chrono::milliseconds timeout) {
  auto r = response(id, timeout);
  if (auto* res = r.if_contains("result"); res && res->is_object()) return res->as_object();
  // An empty `r` means `response` already reported a timeout.
  if (!r.empty()) ADD_FAILURE() << "not a tool result: " << json::serialize(r);
  return {};
}

json::object McpPipe::tool(std::string_view name, json::object args) {
  return toolResult(sendTool(name, std::move(args)));
}

bool isError(const json::object& result) {
  auto* e = result.if_contains("isError");
  return e && e->is_bool() && e->as_bool();
}

std::string firstText(const json::object& result) {
  auto* c = result.if_contains("content");
  if (!c || !c->is_array() || c->as_array().empty()) return {};
  // `at("text").as_string()` throws when the first item has no string `text`.
  return std::string(c->as_array()[0].at("text").as_string());
}

}  // namespace corvane::e2e
