#pragma once
// A JSON Schema validator for exactly the subset the inferred tool schemas use: "type" (a
// name or a list of names), "properties", "required", "additionalProperties" (false, true or
// a schema), "items", and {} for any value. Other keywords (descriptions, "$schema") are
// ignored. Messages name the failing place as a JSON pointer, so a client (or a model) can
// see which argument to fix.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace corvane::mcp {

// A schema made ready to check many values: its keywords are looked up once, when it is made,
// instead of on every check. Copies share the prepared form.
class CompiledSchema {
 public:
  CompiledSchema();  // {}: any value
  explicit CompiledSchema(const boost::json::value& schema);
  explicit CompiledSchema(const boost::json::object& schema);

  // The same checks and texts as validateSchema() below.
  Result<void> validate(const boost::json::value& instance) const;

  struct Node;

 private:
  class Validator;
  std::shared_ptr<std::vector<Node>> nodes_;
};

// Checks `instance` against `schema`. The error text reads, for example,
//   "/ttl_seconds: has type string, want integer"
//   "missing required property \"sandbox_id\""
//   "/env/0: unexpected property \"x\""
Result<void> validateSchema(const boost::json::value& schema, const boost::json::value& instance);
// The same for a schema held as an object (a tool's), without copying it into a value.
Result<void> validateSchema(const boost::json::object& schema, const boost::json::value& instance);

// The JSON type name of a value as schemas spell it ("integer" for whole numbers).
std::string_view schemaTypeName(const boost::json::value& v);

}  // namespace corvane::mcp
