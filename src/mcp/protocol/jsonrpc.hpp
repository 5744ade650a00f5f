#pragma once
// JSON-RPC 2.0 as MCP uses it: one message per line, requests with string or integer ids,
// params as an object. Reading classifies a line; writing produces one line of compact JSON
// with its line feed, through the program's one JSON writer.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::mcp::jsonrpc {

enum Code : std::int64_t {
  parse_error = -32700,
  invalid_request = -32600,
  method_not_found = -32601,
  invalid_params = -32602,
  internal_error = -32603,
  // Implementation-defined: too much work in flight; the request was not started.
  server_busy = -32000,
  // The stateless protocol's answer to a request made under a version we do not speak.
  unsupported_protocol_version = -32022,
};

struct Incoming {
  enum class Kind {
    request,       // has an id and a method
    notification,  // a method and no id
    response,      // an id and a result or error: we send no requests, so it is ignored
    invalid,       // not JSON, or JSON that is no JSON-RPC message: answered with `code`
  };
  Kind kind = Kind::invalid;
  boost::json::value id;  // requests; for invalid messages the id when it could be read
  std::string method;
  boost::json::object params;
  bool params_invalid = false;  // params present but not an object
  std::int64_t code = 0;        // invalid messages: parse_error or invalid_request
  std::string error;            // invalid messages: what is wrong, for the error message
  std::size_t values = 0;       // requests and notifications: JSON values parsed, keys included
};

// Parses and classifies one line (without its line feed).
Incoming parseMessage(std::string_view line);

// A key that tells ids apart exactly as JSON does (1 and "1" differ).
std::string idKey(const boost::json::value& id);

// One line each, line feed included.
std::string encodeResult(const boost::json::value& id, const boost::json::value& result);
std::string encodeError(const boost::json::value& id, std::int64_t code, std::string_view message,
                        const boost::json::value* data = nullptr);
std::string encodeNotification(std::string_view method, const boost::json::object& params);

}  // namespace corvane::mcp::jsonrpc
