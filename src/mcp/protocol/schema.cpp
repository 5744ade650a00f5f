#include "mcp/protocol/schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace corvane::mcp {

namespace bj = boost::json;

namespace {

// A JSON pointer segment: "~" and "/" escaped as ~0 and ~1.
void appendPointer(std::string& path, std::string_view key) {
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
  return std::isfinite(d) && std::trunc(d) == d;
}

bool matchesType(std::string_view type, const bj::value& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "integer") return isWholeNumber(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_bool();
  if (type == "null") return v.is_null();
  return false;
}

class Validator {
 public:
  Result<void> check(const bj::value& schema, const bj::value& v) {
    if (schema.is_bool()) {
      if (schema.get_bool()) return {};
      return fail("no value is allowed here");
    }
    if (!schema.is_object()) return {};  // not a schema we understand: nothing to enforce
    return checkAgainst(schema.get_object(), v);
  }

  Result<void> checkAgainst(const bj::object& s, const bj::value& v) {
    if (auto* type = s.if_contains("type")) {
      if (auto r = checkType(*type, v); !r) return r;
    }
    if (v.is_object()) {
      if (auto r = checkObject(s, v.get_object()); !r) return r;
    }
    if (v.is_array()) {
      if (auto* items = s.if_contains("items")) {
        const auto& arr = v.get_array();
        for (std::size_t i = 0; i < arr.size(); ++i) {
          const auto mark = path_.size();
          path_ += '/';
          path_ += std::to_string(i);
          if (auto r = check(*items, arr[i]); !r) return r;
          path_.resize(mark);
        }
      }
    }
    return {};
  }

 private:
  Result<void> checkType(const bj::value& type, const bj::value& v) {
    std::string want;
    if (type.is_string()) {
      if (matchesType(type.get_string(), v)) return {};
      want = type.get_string();
    } else if (type.is_array()) {
      for (const auto& t : type.get_array()) {
        if (t.is_string() && matchesType(t.get_string(), v)) return {};
        if (!want.empty()) want += " or ";
        if (t.is_string()) want += t.get_string();
      }
    } else {
      return {};
    }
    return fail(fmt::format("has type {}, want {}", schemaTypeName(v), want));
  }

  Result<void> checkObject(const bj::object& s, const bj::object& obj) {
    if (auto* required = s.if_contains("required"); required && required->is_array()) {
      for (const auto& key : required->get_array()) {
        if (key.is_string() && !obj.contains(key.get_string())) {
          return fail(
              fmt::format("missing required property \"{}\"", std::string_view(key.get_string())));
        }
      }
    }
    const bj::object* props = nullptr;
    if (auto* p = s.if_contains("properties"); p && p->is_object()) props = &p->get_object();
    const bj::value* additional = s.if_contains("additionalProperties");
    for (const auto& [key, member] : obj) {
      const bj::value* sub = nullptr;
      if (props) {
        if (auto* p = props->if_contains(key)) sub = p;
      }
      if (!sub) {
        if (!additional) continue;
        if (additional->is_bool() && !additional->get_bool()) {
          return fail(fmt::format("unexpected property \"{}\"", std::string_view(key)));
        }
        sub = additional;
      }
      const auto mark = path_.size();
      appendPointer(path_, key);
      if (auto r = check(*sub, member); !r) return r;
      path_.resize(mark);
    }
    return {};
  }

  Error fail(std::string what) const {
    if (path_.empty()) return Error(std::move(what));
    return Error(fmt::format("{}: {}", path_, what));
  }

  std::string path_;
};

}  // namespace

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
  return Validator().check(schema, instance);
}

Result<void> validateSchema(const bj::object& schema, const bj::value& instance) {
  return Validator().checkAgainst(schema, instance);
}

}  // namespace corvane::mcp
