#pragma once
// Records: one definition per struct drives its JSON writing, its reading and the JSON Schema
// the MCP layer announces for it.
//
//   struct SandboxInfo {
//     std::string SandboxID, SandboxURL, Status, ExpiresAt;
//     static constexpr std::string_view jsonName = "SandboxInfo";  // named in errors
//     static constexpr auto jsonFields() {
//       return std::tuple{
//           json::field("sandbox_id", &SandboxInfo::SandboxID, "the sandbox's id"),
//           json::field("sandbox_url", &SandboxInfo::SandboxURL),
//           json::field("status", &SandboxInfo::Status),
//           json::field("expires_at", &SandboxInfo::ExpiresAt, json::omitEmpty),
//       };
//     }
//   };
//
// Member types: std::string, bool, any integer type, double/float, std::vector<T>,
// std::map<std::string, T>, std::optional<T> (null allowed; empty means absent), nested
// records, boost::json::value (any value), boost::json::object, boost::json::array and Raw.
//
// Writing: fields in declared order; an omitEmpty field is left out when it is "", 0, false,
// an empty list or map, an absent optional, null or an empty Raw. Reading: keys match the
// field keys without regard to ASCII letter case (an exact match wins), unknown keys are
// ignored, missing keys leave the field as it was, null leaves a plain field as it was, and a
// value of the wrong type is an error naming the field
// ("json: cannot unmarshal number into field Config.cluster of type string").

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace corvane::json {

// ---------------------------------------------------------------------------------------------
// Field descriptors

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};
// Left out of the schema's "required" list although not omitEmpty.
struct Optional {};
inline constexpr Optional optional{};
// Listed in "required" although omitEmpty.
struct Required {};
inline constexpr Required required{};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member = nullptr;
  bool omit_empty = false;
  // -1: follows omit_empty; 0: required; 1: optional.
  int optional_mark = -1;
  std::string_view description;

  constexpr bool isOptional() const { return optional_mark < 0 ? omit_empty : optional_mark > 0; }
};

namespace detail {
template <class C, class M>
constexpr void applyOption(Field<C, M>& f, OmitEmpty) {
  f.omit_empty = true;
}
template <class C, class M>
constexpr void applyOption(Field<C, M>& f, Optional) {
  f.optional_mark = 1;
}
template <class C, class M>
constexpr void applyOption(Field<C, M>& f, Required) {
  f.optional_mark = 0;
}
template <class C, class M>
constexpr void applyOption(Field<C, M>& f, std::string_view description) {
  f.description = description;
}
}  // namespace detail

// field(key, &C::member, options...): options are omitEmpty, optional, required and a
// description text, in any order.
template <class C, class M, class... Options>
constexpr Field<C, M> field(std::string_view key, M C::*member, Options... options) {
  Field<C, M> f;
  f.key = key;
  f.member = member;
  (detail::applyOption(f, options), ...);
  return f;
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// JSON text kept verbatim: read as the compact text of whatever value stood there, written
// back as that value.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// ---------------------------------------------------------------------------------------------
// Non-template pieces (record.cpp)

namespace detail {

// The index of the key matching `key` (exact first, then ASCII case-insensitive), or -1.
int matchKey(std::string_view key, const std::string_view* keys, std::size_t n);

// Records one value may decode into. Each record is filled with defaults for what the text
// leaves out, so two bytes ("{}") become a record of many fields and, written back, a few
// hundred bytes: a 4 MB answer of a million "{}" once built a 145 MB tool result. No answer or
// request lists anywhere near this many.
inline constexpr std::size_t kMaxRecords = 10000;

// Decoding state: the outermost record's name and the keys down to the value at hand, so a
// mismatch deep inside can still name its field.
class Decoder {
 public:
  explicit Decoder(std::string_view root) : root_(root) {}

  void push(std::string_view key) { path_.push_back(key); }
  void pop() { path_.pop_back(); }

  // Records the first failure; always returns false so callers can `return d.mismatch(...)`.
  bool mismatch(const boost::json::value& v, std::string type_name);
  bool mismatchNumber(const boost::json::value& v, std::string type_name);

  bool decodeString(const boost::json::value& v, std::string& out);
  bool decodeBool(const boost::json::value& v, bool& out);
  // The type's name is only spelled out when there is an error to report.
  using TypeName = std::string (*)();
  bool decodeInt(const boost::json::value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                 TypeName type_name);
  bool decodeUint(const boost::json::value& v, std::uint64_t& out, std::uint64_t hi,
                  TypeName type_name);
  bool decodeDouble(const boost::json::value& v, double& out, TypeName type_name);

  // Counts one more record decoded; false (and the error recorded) past kMaxRecords.
  bool countRecord();

  Error takeError() { return std::move(error_); }

 private:
  std::string_view root_;
  std::vector<std::string_view> path_;
  Error error_;
  std::size_t records_ = 0;
};

boost::json::value sortedCopy(const boost::json::value& v);
boost::json::value parseRaw(std::string_view text);
boost::json::object nullable(boost::json::object schema);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool isText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                        std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                        std::is_same_v<T, boost::json::string>;

template <class T>
constexpr std::size_t fieldCount = std::tuple_size_v<decltype(T::jsonFields())>;

template <class T>
constexpr std::array<std::string_view, fieldCount<T>> fieldKeys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      T::jsonFields());
}

template <class T>
constexpr std::string_view recordName() {
  if constexpr (requires { T::jsonName; }) {
    return T::jsonName;
  } else {
    return "object";
  }
}

// Type names as the error messages show them.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (isText<T>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           (sizeof(T) == sizeof(int) ? "" : std::to_string(sizeof(T) * 8));
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "float32" : "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + typeName<typename T::value_type>();
  } else if constexpr (Record<T>) {
    return std::string(recordName<T>());
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return "map[string]any";
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    return "[]any";
  } else {
    return "any";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Encoding

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (detail::isText<T> || detail::IsVector<T>::value || detail::IsMap<T>::value ||
                       std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty() || v.text == "null";
  } else {
    return false;  // a nested record is never empty
  }
}

template <class T>
boost::json::value toValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return boost::json::value(boost::json::string_view(v == nullptr ? "" : v));
  } else if constexpr (detail::isText<T>) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(toValue(e));
    return a;
  } else if constexpr (detail::IsMap<T>::value) {
    boost::json::object o;
    o.reserve(v.size());
    for (const auto& [key, e] : v) o.emplace(key, toValue(e));
    return o;
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? toValue(*v) : boost::json::value();
  } else if constexpr (std::is_same_v<T, boost::json::value> ||
                       std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    // A value of any shape stands for a map: its keys go out sorted like any other map's.
    return detail::sortedCopy(boost::json::value(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    return detail::parseRaw(v.text);
  } else if constexpr (Record<T>) {
    boost::json::object o;
    o.reserve(detail::fieldCount<T>);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                if (f.omit_empty && isEmpty(member)) return;
                o.emplace(f.key, toValue(member));
              }(),
              ...);
        },
        T::jsonFields());
    return o;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by corvane::json");
  }
}

template <class T>
std::string marshal(const T& v, WriteOptions opts = {}) {
  return marshal(toValue(v), opts);
}

template <class T>
std::string marshalIndent(const T& v, WriteOptions opts = {}) {
  return marshalIndent(toValue(v), opts);
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace detail {

template <class T>
bool decode(Decoder& d, const boost::json::value& v, T& out) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = json::marshal(v);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return decode(d, v, *out);
  } else if (v.is_null()) {
    // Null leaves a plain value as it was; it empties lists and maps.
    if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, boost::json::object> ||
                  std::is_same_v<T, boost::json::array>) {
      out.clear();
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return d.decodeBool(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return d.decodeString(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t n = 0;
    if (!d.decodeInt(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                     &typeName<T>)) {
      return false;
    }
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = 0;
    if (!d.decodeUint(v, n, std::numeric_limits<T>::max(), &typeName<T>)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    if (!d.decodeDouble(v, x, &typeName<T>)) return false;
    out = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!v.is_object()) return d.mismatch(v, typeName<T>());
    out = v.get_object();
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    if (!v.is_array()) return d.mismatch(v, typeName<T>());
    out = v.get_array();
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return d.mismatch(v, typeName<T>());
    const auto& a = v.get_array();
    out.clear();
    out.reserve(a.size());
    for (const auto& e : a) {
      out.emplace_back();
      if (!decode(d, e, out.back())) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return d.mismatch(v, typeName<T>());
    for (const auto& kv : v.get_object()) {
      const std::string_view key(kv.key().data(), kv.key().size());
      typename T::mapped_type e{};
      d.push(key);
      if (!decode(d, kv.value(), e)) return false;
      d.pop();
      out.insert_or_assign(std::string(key), std::move(e));
    }
    return true;
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return d.mismatch(v, typeName<T>());
    if (!d.countRecord()) return false;
    static constexpr auto keys = fieldKeys<T>();
    static constexpr auto fields = T::jsonFields();
    for (const auto& kv : v.get_object()) {
      const std::string_view key(kv.key().data(), kv.key().size());
      const int index = matchKey(key, keys.data(), keys.size());
      if (index < 0) continue;
      d.push(keys[static_cast<std::size_t>(index)]);
      bool ok = true;
      // Dispatch to the matched field's own decode: one comparison per field, no table.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((static_cast<std::size_t>(index) == I
                    ? (ok = decode(d, kv.value(), out.*(std::get<I>(fields).member)), true)
                    : false) ||
               ...);
      }
      (std::make_index_sequence<keys.size()>{});
      if (!ok) return false;
      d.pop();
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by corvane::json");
  }
}

}  // namespace detail

// Decodes `v` into `out`, which keeps whatever the value does not mention. On a mismatch the
// error carries Errc::type_mismatch and `out` is partly filled.
template <class T>
Result<void> fromValue(const boost::json::value& v, T& out) {
  // Fields are named from the outermost record down; with a list or map at the top the message
  // names only the type.
  detail::Decoder d(Record<T> ? detail::recordName<T>() : std::string_view());
  if (!detail::decode(d, v, out)) return d.takeError();
  return {};
}

// Parse and decode. Errors: Errc::syntax, Errc::too_deep, Errc::type_mismatch.
template <class T>
Result<void> unmarshal(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return v.error();
  return fromValue(*v, out);
}

template <class T>
Result<T> unmarshal(std::string_view text) {
  T out{};
  auto r = unmarshal(text, out);
  if (!r) return r.error();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Schema (the JSON Schema subset the MCP layer announces for tool input and output records)

template <class T>
boost::json::object schemaOf() {
  using boost::json::object;
  if constexpr (std::is_same_v<T, bool>) {
    return object{{"type", "boolean"}};
  } else if constexpr (detail::isText<T>) {
    return object{{"type", "string"}};
  } else if constexpr (std::is_integral_v<T>) {
    return object{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return object{{"type", "number"}};
  } else if constexpr (detail::IsVector<T>::value) {
    return object{{"type", boost::json::array{"null", "array"}},
                  {"items", schemaOf<typename T::value_type>()}};
  } else if constexpr (detail::IsMap<T>::value) {
    return object{{"type", "object"},
                  {"additionalProperties", schemaOf<typename T::mapped_type>()}};
  } else if constexpr (detail::IsOptional<T>::value) {
    return detail::nullable(schemaOf<typename T::value_type>());
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return object{{"type", "object"}, {"additionalProperties", object{}}};
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    return object{{"type", boost::json::array{"null", "array"}}, {"items", object{}}};
  } else if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, Raw>) {
    return object{};
  } else if constexpr (Record<T>) {
    object properties;
    boost::json::array required;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
                object p;
                if constexpr (Record<M>) {
                  p = detail::nullable(schemaOf<M>());  // a nested record may be null
                } else {
                  p = schemaOf<M>();
                }
                if (!f.description.empty()) p["description"] = f.description;
                properties.emplace(f.key, std::move(p));
                if (!f.isOptional()) required.emplace_back(f.key);
              }(),
              ...);
        },
        T::jsonFields());
    object s{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by corvane::json");
  }
}

}  // namespace corvane::json
