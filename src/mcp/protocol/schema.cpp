/*
 * Compiles a JSON schema into a flat vector of nodes and checks values against it. Children refer
 * to each other by index, and the root is always node 0. The validator walks an instance from node
 * 0 and follows the property, additional and item indices. It extends a JSON pointer in path_ as
 * it goes down and returns at the first failure, putting that pointer before the message. Copies
 * of a CompiledSchema share one node vector, which nothing changes after construction.
 */
#include "mcp/protocol/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::mcp {

namespace bj = boost::json;

namespace {

// A JSON pointer segment: "~" and "/" escaped as ~0 and ~1.
void appendPointer(std::string& path, std::string_view key) {
  // For example, the key "a/b~c" appends "/a~1b~0c".
  path += '/';
  for (char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path += c;
    }
  }
}

bool isWholeNumber(const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  const double d = v.get_double();
  // A double such as 3.0 counts as whole and 3.5 does not; NaN and infinities never do.
  return std::isfinite(d) && std::trunc(d) == d;
}

// The type names a schema may list, one bit each; a name outside them matches nothing.
enum TypeBit : std::uint8_t {
  kObject = 1 << 0,
  kArray = 1 << 1,
  kString = 1 << 2,
  kInteger = 1 << 3,
  kNumber = 1 << 4,
  kBoolean = 1 << 5,
  kNull = 1 << 6,
};

// A "type" made only of unknown names leaves the mask at 0, so every value then fails the type
// check.
std::uint8_t typeBit(std::string_view name) {
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  if (name == "number") return kNumber;
  if (name == "boolean") return kBoolean;
  if (name == "null") return kNull;
  return 0;
}

bool matchesTypes(std::uint8_t types, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object:
      return types & kObject;
    case bj::kind::array:
      return types & kArray;
    case bj::kind::string:
      return types & kString;
    case bj::kind::bool_:
      return types & kBoolean;
    case bj::kind::null:
      return types & kNull;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      // "number" accepts every numeric kind. "integer" accepts int64, uint64 and doubles with no
      // fraction, so 2.0 passes and 2.5 fails.
      return (types & kNumber) || ((types & kInteger) && isWholeNumber(v));
  }
  return false;
}

}  // namespace

struct CompiledSchema::Node {
  enum class Kind : std::uint8_t {
    any,      // true, {} or anything that is not a schema object: nothing to enforce
    none,     // false: no value at all
    checked,  // a schema object with keywords to check
  };
  enum class Extra : std::uint8_t {
    open,    // no "additionalProperties": other members go unchecked
    closed,  // false: another member is an error
    schema,  // checked against the node `additional`
  };

  Kind kind = Kind::any;
  bool has_type = false;
  std::uint8_t types = 0;
  std::string want;  // the listed names, as a failure names them
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::uint32_t>> properties;  // sorted by name
  Extra extra = Extra::open;
  // Read only when extra is Extra::schema.
  std::uint32_t additional = 0;
  // Without a value, array elements go unchecked.
  std::optional<std::uint32_t> items;
};

namespace {

class Compiler {
 public:
  explicit Compiler(std::vector<CompiledSchema::Node>& nodes) : nodes_(nodes) {}

  std::uint32_t compile(const bj::value& schema) {
    // The index is taken before appending. A returned index stays valid even when the vector
    // reallocates, unlike references into it. A schema that is neither a bool nor an object keeps
    // Kind::any.
    const auto at = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    if (schema.is_bool()) {
      nodes_[at].kind = schema.get_bool() ? Node::Kind::any : Node::Kind::none;
    } else if (schema.is_object()) {
      compileObject(at, schema.get_object());
    }
    return at;
  }

  void compileObject(std::uint32_t at, const bj::object& s) {
    // Children are compiled into locals first: compiling appends nodes, which may move this one.
    Node n;
    n.kind = Node::Kind::checked;
    if (const auto* type = s.if_contains("type")) compileType(*type, n);
    if (const auto* required = s.if_contains("required"); required && required->is_array()) {
      for (const auto& key : required->get_array()) {
        // Entries that are not strings are skipped.
        if (key.is_string()) n.required.emplace_back(key.get_string());
      }
    }
    if (const auto* props = s.if_contains("properties"); props && props->is_object()) {
      for (const auto& [key, sub] : props->get_object()) {
        n.properties.emplace_back(std::string(key), compile(sub));
      }
      // Sorted so checkObject can find a member's schema by binary search.
      std::sort(n.properties.begin(), n.properties.end());
    }
    if (const auto* extra = s.if_contains("additionalProperties")) {
      // Both true and a schema object take the schema branch. With true, unlisted members still
      // pass through check(), which rejects non-finite numbers; "open" skips them entirely.
      if (extra->is_bool() && !extra->get_bool()) {
        n.extra = Node::Extra::closed;
      } else {
        n.extra = Node::Extra::schema;
        n.additional = compile(*extra);
      }
    }
    if (const auto* items = s.if_contains("items")) n.items = compile(*items);
    // Stored by index, because the child compiles above may have moved nodes_[at].
    nodes_[at] = std::move(n);
  }

 private:
  using Node = CompiledSchema::Node;

  static void compileType(const bj::value& type, Node& n) {
    if (type.is_string()) {
      n.has_type = true;
      n.types = typeBit(type.get_string());
      n.want = type.get_string();
    } else if (type.is_array()) {
      n.has_type = true;
      for (const auto& t : type.get_array()) {
        if (t.is_string()) n.types |= typeBit(t.get_string());
        // The names are joined with " or ": ["string","null"] gives want "string or null" and the
        // mask kString|kNull.
        if (!n.want.empty()) n.want += " or ";
        if (t.is_string()) n.want += t.get_string();
      }
    }
  }

  std::vector<Node>& nodes_;
};

}  // namespace

class CompiledSchema::Validator {
 public:
  explicit Validator(const std::vector<Node>& nodes) : nodes_(nodes) {}

  Result<void> check(std::uint32_t at, const bj::value& v) {
    // Holding a reference is sound because nodes_ is never modified while validating.
    const Node& n = nodes_[at];
    // JSON numbers have no infinities: one is what the reader makes of a number beyond a
    // double's range (1e999), and it would go on to the platform as null.
    if (v.is_double() && !std::isfinite(v.get_double())) return fail("number out of range");
    switch (n.kind) {
      case Node::Kind::any:
        return {};
      case Node::Kind::none:
        return fail("no value is allowed here");
      case Node::Kind::checked:
        break;
    }
    // An empty "type" array sets has_type with mask 0, so every value fails here.
    if (n.has_type && !matchesTypes(n.types, v)) {
      return fail(fmt::format("has type {}, want {}", schemaTypeName(v), n.want));
    }
    if (v.is_object()) {
      // Object keywords apply only to object values; "properties" on a schema that meets a string
      // is ignored.
      if (auto r = checkObject(n, v.get_object()); !r) return r;
    }
    if (v.is_array() && n.items) {
      const auto& arr = v.get_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        // The path is restored after each element that passes. On failure it is left as is,
        // because the error already carries it and the validator is not reused.
        const auto mark = path_.size();
        path_ += '/';
        path_ += std::to_string(i);
        if (auto r = check(*n.items, arr[i]); !r) return r;
        path_.resize(mark);
      }
    }
    return {};
  }

 private:
  Result<void> checkObject(const Node& n, const bj::object& obj) {
    // Required keys are checked before any member, so a missing key is reported even when another
    // member is also wrong.
    for (const auto& key : n.required) {
      if (!obj.contains(key)) return fail(fmt::format("missing required property \"{}\"", key));
    }
    for (const auto& [key, member] : obj) {
      std::optional<std::uint32_t> sub;
      const std::string_view name(key.data(), key.size());
      auto it = std::lower_bound(
          n.properties.begin(), n.properties.end(), name,
          [](const auto& p, std::string_view k) { return std::string_view(p.first) < k; });
      if (it != n.properties.end() && it->first == name) sub = it->second;
      if (!sub) {
        // An unlisted member of an open object is not checked at all.
        if (n.extra == Node::Extra::open) continue;
        if (n.extra == Node::Extra::closed) {
          return fail(fmt::format("unexpected property \"{}\"", std::string_view(key)));
        }
        sub = n.additional;
      }
      const auto mark = path_.size();
      appendPointer(path_, key);
      if (auto r = check(*sub, member); !r) return r;
      path_.resize(mark);
    }
    return {};
  }

  Error fail(std::string what) const {
    // A failure at the root gets no prefix, e.g. "missing required property \"sandbox_id\"".
    if (path_.empty()) return Error(std::move(what));
    return Error(fmt::format("{}: {}", path_, what));
  }

  const std::vector<Node>& nodes_;
  std::string path_;
};

// {} compiles to a checked node with no keywords, which accepts every value except a non-finite
// number.
CompiledSchema::CompiledSchema() : CompiledSchema(bj::value(bj::object())) {}

CompiledSchema::CompiledSchema(const bj::value& schema)
    : nodes_(std::make_shared<std::vector<Node>>()) {
  // The root is the first node appended, so it lands at index 0.
  Compiler(*nodes_).compile(schema);
}

CompiledSchema::CompiledSchema(const bj::object& schema)
    : nodes_(std::make_shared<std::vector<Node>>()) {
  Compiler c(*nodes_);
  // Slot 0 is reserved first, because compileObject writes into an existing index instead of
  // appending its own.
  nodes_->emplace_back();
  c.compileObject(0, schema);
}

Result<void> CompiledSchema::validate(const bj::value& instance) const {
  // Each call builds a fresh validator, so path_ starts empty and concurrent const calls share
  // only the read-only nodes.
  return Validator(*nodes_).check(0, instance);
}

std::string_view schemaTypeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
      return "integer";
    case bj::kind::double_:
      // A double such as 2.0 is named "integer", matching what matchesTypes accepts.
      return isWholeNumber(v) ? "integer" : "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "unknown";
}

Result<void> validateSchema(const bj::value& schema, const bj::value& instance) {
  // The schema is compiled again on every call; a kept CompiledSchema avoids that for repeated
  // checks.
  return CompiledSchema(schema).validate(instance);
}

Result<void> validateSchema(const bj::object& schema, const bj::value& instance) {
  return CompiledSchema(schema).validate(instance);
}

}  // namespace corvane::mcp
