/*
 * Re-indents a JSON text by copying it character by character, tracking only the nesting depth and
 * whether it is inside a string. The text is parsed first, so the scanner can rely on it being one
 * well-formed value.
 */
#include "json/indent.hpp"

#include "json/parse.hpp"

namespace corvane::json {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

std::optional<std::string> indent(std::string_view body) {
  if (!parse(body)) return std::nullopt;
  std::size_t first = 0;
  while (first < body.size() && isJSONSpace(body[first])) ++first;
  std::size_t last = body.size();
  while (last > first && isJSONSpace(body[last - 1])) --last;

  std::string out;
  out.reserve(body.size() * 2);
  int depth = 0;
  // An opening bracket waits for its first member before breaking the line, so empty
  // objects and arrays stay "{}" and "[]".
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  // Example: {"a":[1,2]} becomes "{", then "a": [ indented two blanks, then 1, and 2 indented
  // four, then ] at two and } at zero.
  for (std::size_t i = first; i < last; ++i) {
    char c = body[i];
    if (in_string) {
      out += c;
      // Inside a string every byte is copied, white space included; a backslash makes the next
      // character inert, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (isJSONSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      newline(out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          newline(out, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  // Leading white space was dropped, while the trailing white space is appended as received.
  out.append(body.substr(last));
  return out;
}

}  // namespace corvane::json
