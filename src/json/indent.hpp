#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

// `body` re-indented by two blanks per level with its tokens kept exactly as sent (numbers,
// escapes, key order) and its trailing white space kept; none when it is not one JSON value.
// For showing a peer's answer to a person without changing a byte of what it said.
std::optional<std::string> indent(std::string_view body);

}  // namespace corvane::json
