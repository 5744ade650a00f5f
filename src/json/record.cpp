/*
 * Supplies the non-template half of the record machinery: the error category behind Errc codes,
 * field-key matching, the Decoder's error messages and its scalar readers, and helpers for writing
 * and describing records. The decode template calls decodeString, decodeInt and the others for
 * each scalar. Any failure goes through mismatch, which names the field from root_ and the path_
 * keys the template pushed, then keeps the message for takeError. sortedCopy and parseRaw serve
 * toValue, and nullable serves schemaOf.
 */
#include "json/record.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvane::json {
namespace {

class JsonCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.json"; }
  std::string message(int ev) const override {
    // Only the four Errc values have messages; any other int falls through to "unknown JSON
    // error".
    switch (static_cast<Errc>(ev)) {
      case Errc::syntax:
        return "invalid JSON";
      case Errc::too_deep:
        return "exceeded max depth";
      case Errc::type_mismatch:
        return "JSON value does not fit its destination";
      case Errc::too_many_values:
        return "too many JSON values";
    }
    return "unknown JSON error";
  }
};

// Folds ASCII letters only; every other byte, including UTF-8 lead and continuation bytes,
// compares as is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

const boost::system::error_category& jsonCategory() {
  static const JsonCategory category;
  return category;
}

namespace detail {

// The exact pass runs first so that an exact match wins: with keys {"id", "ID"} and key "ID", the
// result is 1, although "id" matches earlier once case is folded.
int matchKey(std::string_view key, const std::string_view* keys, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (equalFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool Decoder::mismatch(const boost::json::value& v, std::string type_name) {
  std::string what(kindName(v));
  std::string text = "json: cannot unmarshal " + what;
  // Either case gives the short form: a list or map at the top has no root name, and an error at
  // the top has no path. Otherwise it gives "into field Config.cluster of type string".
  if (path_.empty() || root_.empty()) {
    text += " into value of type ";
  } else {
    text.append(" into field ").append(root_);
    for (auto key : path_) text.append(".").append(key);
    text += " of type ";
  }
  text += type_name;
  error_ = Error(Errc::type_mismatch, std::move(text));
  return false;
}

// A number that does not fit is named with its value: "cannot unmarshal number 3.5 into ...".
bool Decoder::mismatchNumber(const boost::json::value& v, std::string type_name) {
  // The number goes after the fixed prefix, giving "json: cannot unmarshal number 3.5 into ...".
  // The prefix always fits, because kindName returns "number" for all three numeric kinds and this
  // is only called on numbers.
  bool result = mismatch(v, std::move(type_name));
  std::string number;
  if (v.is_int64()) {
    number = std::to_string(v.get_int64());
  } else if (v.is_uint64()) {
    number = std::to_string(v.get_uint64());
  } else {
    number = formatNumber(v.get_double());
  }
  std::string text = error_.message();
  text.insert(std::string_view("json: cannot unmarshal number").size(), " " + number);
  error_ = Error(Errc::type_mismatch, std::move(text));
  return result;
}

bool Decoder::countRecord() {
  // records_ counts over the whole decode, nested records and list elements included: the 10000th
  // record passes and the 10001st fails.
  if (++records_ <= kMaxRecords) return true;
  error_ = Error(Errc::too_many_values,
                 "json: more than " + std::to_string(kMaxRecords) + " records in one value");
  return false;
}

bool Decoder::decodeString(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return mismatch(v, "string");
  const auto& s = v.get_string();
  out.assign(s.data(), s.size());
  return true;
}

bool Decoder::decodeBool(const boost::json::value& v, bool& out) {
  if (!v.is_bool()) return mismatch(v, "bool");
  out = v.get_bool();
  return true;
}

bool Decoder::decodeInt(const boost::json::value& v, std::int64_t& out, std::int64_t lo,
                        std::int64_t hi, TypeName type_name) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      // lo and hi are the target's limits. For int8 (-128..127), a 200 breaks out to
      // mismatchNumber.
      if (v.get_int64() < lo || v.get_int64() > hi) break;
      out = v.get_int64();
      return true;
    case boost::json::kind::uint64:
      // A uint64 is never negative, so only hi is checked.
      if (v.get_uint64() > static_cast<std::uint64_t>(hi)) break;
      out = static_cast<std::int64_t>(v.get_uint64());
      return true;
    case boost::json::kind::double_: {
      // 3.0 (or 3e2) is an integer written another way; 3.5 is not.
      const double d = v.get_double();
      // -lo is 2^(bits-1) exactly as a double: the first value above every signed range.
      if (d != std::trunc(d) || d < static_cast<double>(lo) || d >= -static_cast<double>(lo)) break;
      out = static_cast<std::int64_t>(d);
      return true;
    }
    default:
      return mismatch(v, type_name());
  }
  return mismatchNumber(v, type_name());
}

bool Decoder::decodeUint(const boost::json::value& v, std::uint64_t& out, std::uint64_t hi,
                         TypeName type_name) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      // Negative values fail before the cast, which would otherwise wrap them to huge unsigned
      // numbers.
      if (v.get_int64() < 0 || static_cast<std::uint64_t>(v.get_int64()) > hi) break;
      out = static_cast<std::uint64_t>(v.get_int64());
      return true;
    case boost::json::kind::uint64:
      if (v.get_uint64() > hi) break;
      out = v.get_uint64();
      return true;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      // 2^64 as a double is the first value out of range of every unsigned type.
      if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0 ||
          static_cast<std::uint64_t>(d) > hi) {
        break;
      }
      out = static_cast<std::uint64_t>(d);
      return true;
    }
    default:
      return mismatch(v, type_name());
  }
  return mismatchNumber(v, type_name());
}

// Accepts every numeric kind. Integers beyond 2^53 round to the nearest double, and narrowing to
// float is left to the caller.
bool Decoder::decodeDouble(const boost::json::value& v, double& out, TypeName type_name) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      out = static_cast<double>(v.get_int64());
      return true;
    case boost::json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return true;
    case boost::json::kind::double_:
      out = v.get_double();
      return true;
    default:
      return mismatch(v, type_name());
  }
}

// Arrays keep their order and scalars are copied. Object keys are ordered by byte comparison at
// every depth, so {"b":1,"a":{"d":0,"c":0}} comes out as {"a":{"c":0,"d":0},"b":1}.
boost::json::value sortedCopy(const boost::json::value& v) {
  if (v.is_array()) {
    boost::json::array a;
    a.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) a.push_back(sortedCopy(e));
    return a;
  }
  if (!v.is_object()) return v;
  const auto& in = v.get_object();
  std::vector<const boost::json::key_value_pair*> order;
  order.reserve(in.size());
  for (const auto& kv : in) order.push_back(&kv);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(in.size());
  for (const auto* kv : order) out.emplace(kv->key(), sortedCopy(kv->value()));
  return out;
}

boost::json::value parseRaw(std::string_view text) {
  // An empty Raw writes null. Text that does not parse also becomes null, because the parse error
  // is dropped here.
  if (text.empty()) return nullptr;
  auto v = parse(text);
  return v ? std::move(*v) : boost::json::value();
}

// Makes a schema also admit null: {"type":"string"} becomes {"type":["null","string"]}, and
// ["array"] becomes ["null","array"]. A type that already lists null, or that is neither a string
// nor an array, is left as it is.
boost::json::object nullable(boost::json::object schema) {
  auto it = schema.find("type");
  if (it == schema.end()) return schema;  // unconstrained already admits null
  auto& type = it->value();
  if (type.is_string()) {
    if (type.get_string() != "null") type = boost::json::array{"null", type};
  } else if (type.is_array()) {
    auto& a = type.get_array();
    if (std::find(a.begin(), a.end(), boost::json::value("null")) == a.end()) {
      a.insert(a.begin(), "null");
    }
  }
  return schema;
}

}  // namespace detail
}  // namespace corvane::json
