#pragma once
// Header fields as an ordered list. Names are kept in the canonical form ("X-Cluster",
// "Content-Type") so lookups ignore letter case; a response's fields also keep the name as
// the peer spelt it.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the rest lower case. A name with a byte that is not an HTTP token character is
// returned unchanged, since no canonical form of it exists.
std::string canonicalHeaderKey(std::string_view name);

// Whether `name` is a non-empty HTTP token (RFC 9110 tchar), the only names sent on the wire.
bool validHeaderName(std::string_view name);

struct HeaderField {
  std::string name;      // canonical form
  std::string value;     // without the white space around it
  std::string raw_name;  // as received; empty for fields built locally
};

class Headers {
 public:
  // Appends a value; earlier values of the same name stay, in order.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with this one, at the place of the first.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  bool has(std::string_view name) const;
  // The first value of `name`, or "" when there is none.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  // Appends a received field as it was parsed (name already canonical, raw name kept).
  void append(HeaderField field) { fields_.push_back(std::move(field)); }

  const std::vector<HeaderField>& fields() const { return fields_; }
  std::vector<HeaderField>& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace corvane::http
