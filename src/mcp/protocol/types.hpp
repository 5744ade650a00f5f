#pragma once
// What a tool handler sees of a call and hands back. The wire shapes (content items, the
// result object) are built from these by the dispatcher, so handlers never write protocol JSON.

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corvane::mcp {

// The server's identity as clients see it.
struct Implementation {
  std::string name;
  std::string version;
};

// One item of a tool result's content: text, or an image carried inline as base64.
struct Content {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  std::string text;  // text items
  // Image items: the base64 of the image bytes, in the JSON library's string so that an image
  // taken out of a parsed answer is moved here rather than copied.
  boost::json::string data;
  std::string mime_type;  // image items: "image/png", ...

  friend bool operator==(const Content&, const Content&) = default;
};

inline Content textContent(std::string text) {
  return Content{Content::Kind::text, std::move(text), {}, {}};
}
inline Content imageContent(boost::json::string base64_data, std::string mime_type) {
  return Content{Content::Kind::image, {}, std::move(base64_data), std::move(mime_type)};
}

// The result of a tool call as the handler shapes it. structured_content is filled by the
// server from the handler's output value; a handler leaves it empty.
struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
  std::optional<boost::json::value> structured_content;
};

// The call as it arrived, for handlers that want more than their decoded arguments.
struct CallToolRequest {
  boost::json::value id;  // the JSON-RPC request id
  std::string name;
  boost::json::value arguments;                      // as sent (an empty object when absent)
  std::optional<boost::json::value> progress_token;  // params._meta.progressToken
  std::string protocol_version;                      // the version the call was made under
};

// What a handler returns: a result (or none, for an empty one), its output value (or none),
// and an error (or none). An error wins: the client sees an error result with its message.
template <class Out>
struct ToolOutcome {
  std::optional<CallToolResult> result;
  std::optional<Out> output;
  std::optional<Error> error;
};

}  // namespace corvane::mcp
