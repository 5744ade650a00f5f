/*
 * Compiles each added tool's schemas for checking calls and keeps tools by name, a later tool with
 * the same name replacing the earlier.
 */
#include "mcp/protocol/registry.hpp"

namespace corvane::mcp {

void ToolRegistry::add(Tool tool) {
  tool.input_check = CompiledSchema(tool.input_schema);
  if (tool.output_schema) tool.output_check = CompiledSchema(*tool.output_schema);
  // The key is copied out first, so it never refers to the tool being moved into the map.
  auto name = tool.name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

const Tool* ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

}  // namespace corvane::mcp
