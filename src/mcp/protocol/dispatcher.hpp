#pragma once
// The protocol core of one MCP session, without any I/O: a line comes in, and out come the
// lines to write and the tool calls to start or cancel. The transport shell runs the calls
// and reports each outcome back through completeCall(), which turns it into the response.
//
// Two protocol eras are served side by side on the same input. The session-based one
// (2024-11-05 to 2025-11-25) starts with `initialize`. The stateless one (2026-07-28) has no
// handshake: every request names its version and the client's capabilities in
// params._meta, and `server/discover` tells the client what we speak.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/protocol/observer.hpp"
#include "mcp/protocol/registry.hpp"
#include "mcp/protocol/types.hpp"

namespace corvane::mcp {

// Versions of the session-based era, newest first.
inline constexpr std::string_view kLegacyVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                       "2024-11-05"};
// Versions of the stateless era, newest first.
inline constexpr std::string_view kStatelessVersions[] = {"2026-07-28"};

// Bounds on the work a client can pile up: a call beyond them is refused with server_busy
// instead of being queued, so memory stays bounded whatever the client sends. Bytes alone
// do not bound it: a call's arguments cost per value parsed, many times their text for small
// values, so the values of the calls in flight are counted too (two calls at the reader's
// own bound, json::kMaxValues, and any number of ordinary ones).
inline constexpr std::size_t kMaxCallsInFlight = 512;
inline constexpr std::size_t kMaxCallBytesInFlight = 64 << 20;
inline constexpr std::size_t kMaxCallValuesInFlight = 2 << 20;

// The most one answer line may hold: what the server accepts as one input line. A tool result
// beyond it is answered as a tool error instead, since a client with the same bound as ours
// could not read it.
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;

// How long a stateless client may cache tools/list and server/discover: the tool set is
// fixed for the life of the process.
inline constexpr std::int64_t kListTtlMs = 300000;

// How often a long call reports progress to a client that asked for it: well inside the 60 s
// after which the official SDK's clients give up on a silent request, and rare enough to
// cost nothing beside the call.
inline constexpr std::chrono::steady_clock::duration kProgressInterval = std::chrono::seconds(5);

struct StartCall {
  std::string key;  // jsonrpc::idKey of the request
  const Tool* tool;
  CallToolRequest request;  // its arguments already validated against the input schema
  bool beat = false;        // report progress on a beat while it runs (progressBeat)
};

struct Actions {
  std::vector<std::string> send;    // lines to write, in order, line feeds included
  std::vector<StartCall> start;     // calls to run
  std::vector<std::string> cancel;  // keys of calls whose context to cancel
};

class Dispatcher {
 public:
  Dispatcher(Implementation impl, std::string instructions, const ToolRegistry& registry);

  // One line of input (without its line feed).
  void handleLine(std::string_view line, Actions& out);
  // A line over the size cap was dropped.
  void handleOversized(Actions& out);
  // A call from a StartCall action finished. Nothing is sent for a cancelled call.
  void completeCall(const std::string& key, ErasedOutcome outcome, Actions& out);
  // The session is over: every call in flight is cancelled; their outcomes are still written.
  void endSession(Actions& out);
  // A beat of a call started with `beat` set, `elapsed` after it started: one progress
  // notification, unless the call has been answered or cancelled since, so a beat that
  // arrives late never follows the answer. Returns whether the call still wants beats.
  bool progressBeat(const std::string& key, std::chrono::steady_clock::duration elapsed,
                    Actions& out);

  // Told of every tool call that runs or is refused for its arguments; none by default.
  void setObserver(CallObserver* observer) { observer_ = observer; }

  bool initialized() const { return initialized_; }
  std::size_t callsInFlight() const { return calls_.size(); }

 private:
  // What a call holds while it runs: its line's bytes and the values parsed from it.
  struct Cost {
    std::size_t bytes = 0;
    std::size_t values = 0;
  };

  struct PendingCall {
    boost::json::value id;
    std::string version;  // empty: session-based era
    const Tool* tool;
    Cost cost;
    bool cancelled = false;
    std::optional<boost::json::value> progress_token = std::nullopt;  // set for a call that beats
    std::optional<double> total = std::nullopt;  // the call's own budget, in seconds
  };

  void handleRequest(boost::json::value id, std::string method, boost::json::object params,
                     bool params_invalid, Cost cost, Actions& out);
  void handleNotification(std::string_view method, const boost::json::object& params, Actions& out);
  void callTool(boost::json::value id, const std::string& version, boost::json::object params,
                Cost cost, Actions& out);

  boost::json::object initializeResult(std::string_view requested) const;
  boost::json::object discoverResult() const;
  const boost::json::array& toolList() const;
  boost::json::object capabilities() const;

  // A result, stamped as the stateless era wants it when `version` is one of its versions.
  std::string respond(const boost::json::value& id, const std::string& version,
                      boost::json::object result, bool cacheable = false) const;

  Implementation impl_;
  std::string instructions_;
  const ToolRegistry& registry_;
  bool initialized_ = false;
  std::string legacy_version_;
  std::string log_level_ = "info";
  mutable boost::json::array tool_list_;  // built on first use; the tool set never changes
  mutable bool tool_list_built_ = false;
  std::unordered_map<std::string, PendingCall> calls_;
  Cost in_flight_;  // of the calls in calls_
  CallObserver* observer_ = nullptr;
  Implementation client_;  // clientInfo of `initialize`
};

}  // namespace corvane::mcp
