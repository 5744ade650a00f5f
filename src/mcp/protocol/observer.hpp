#pragma once
// What the server tells an observer about each tool call it runs: when it starts (with the
// arguments as validated and the client that made it) and how it ended. The journal of
// `stdio` is one; the server itself keeps no record. Called on the loop that serves the
// session, so an observer must return at once.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/protocol/types.hpp"

namespace corvane::mcp {

struct CallStart {
  const std::string& key;  // jsonrpc::idKey of the request, unique among calls in flight
  std::string_view tool;
  const boost::json::value& arguments;
  const Implementation& client;  // from `initialize`; empty for the stateless era
  std::size_t bytes_in;          // the request line
};

enum class CallOutcome { ok, error, cancelled };

struct CallEnd {
  const std::string& key;
  CallOutcome outcome;
  std::string_view error;            // an error's text, or an error result's first text
  const boost::json::value* output;  // the structured output, when there is one
  std::size_t bytes_out;             // the answer line; 0 when none was sent
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void started(const CallStart& call) = 0;
  virtual void ended(const CallEnd& call) = 0;
};

}  // namespace corvane::mcp
