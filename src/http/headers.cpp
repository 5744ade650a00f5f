/*
 * Implements header-name canonicalisation and the Headers list. Every mutator and lookup here
 * canonicalises the name it is given first, so matching is an exact string comparison against the
 * canonical names stored in fields_.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "http/token.hpp"

namespace corvane::http {

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A non-token name stays as spelt, so it only ever matches the same spelling, with the same
  // letter case.
  if (!validHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The flag resets after each hyphen, so "x-CLUSTER-id" becomes "X-Cluster-Id" and "--a"
    // becomes "--A".
    upper = c == '-';
  }
  return out;
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({canonicalHeaderKey(name), std::string(value), {}});
}

void Headers::set(std::string_view name, std::string_view value) {
  std::string key = canonicalHeaderKey(name);
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return f.name == key; });
  if (first == fields_.end()) {
    fields_.push_back({std::move(key), std::string(value), {}});
    return;
  }
  // The first match keeps its position and takes the new value; its raw name is cleared, and every
  // later field with the same name is removed.
  first->value = value;
  first->raw_name.clear();
  fields_.erase(
      std::remove_if(first + 1, fields_.end(), [&](const HeaderField& f) { return f.name == key; }),
      fields_.end());
}

void Headers::erase(std::string_view name) {
  std::string key = canonicalHeaderKey(name);
  std::erase_if(fields_, [&](const HeaderField& f) { return f.name == key; });
}

bool Headers::has(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return f.name == key; });
}

// The view points into the stored value and dangles after any later add, set or erase, since these
// can reallocate or remove fields.
std::string_view Headers::get(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  for (const auto& f : fields_) {
    if (f.name == key) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (f.name == key) out.push_back(f.value);
  }
  return out;
}

}  // namespace corvane::http
