#pragma once
// The one JSON writer of the program. Strings escape <, > and & (so JSON can be embedded in
// HTML without surprises), U+2028 and U+2029 (so it can be embedded in JavaScript), and every
// byte that is not valid UTF-8 becomes \ufffd. Integers are written as integers; doubles in
// the shortest form that reads back to the same value, exponent form only below 1e-6 or from
// 1e21 upwards ("900", "0.5", "1e+21", "1e-07").

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace corvane::json {

struct WriteOptions {
  // Object keys in byte order instead of the order they are held in. Records are written in
  // their declared field order, so this is for generic values (maps arrive sorted anyway).
  bool sortKeys = false;
};

// Compact form: no blanks at all.
std::string marshal(const boost::json::value& v, WriteOptions opts = {});
std::string marshal(const boost::json::object& v, WriteOptions opts = {});
std::string marshal(const boost::json::array& v, WriteOptions opts = {});

// Two blanks per level, one member per line, a blank after each colon, no final line feed;
// empty objects and arrays stay "{}" and "[]".
std::string marshalIndent(const boost::json::value& v, WriteOptions opts = {});
std::string marshalIndent(const boost::json::object& v, WriteOptions opts = {});
std::string marshalIndent(const boost::json::array& v, WriteOptions opts = {});

// Appending forms, for callers that assemble a larger buffer (a protocol line).
void appendCompact(std::string& out, const boost::json::value& v, WriteOptions opts = {});
void appendIndented(std::string& out, const boost::json::value& v, WriteOptions opts = {});

// A JSON string literal with quotes, escaped as above.
void appendString(std::string& out, std::string_view s);
// A number as above; NaN and infinities, which JSON cannot carry, are written as null.
void appendNumber(std::string& out, double d);
std::string formatNumber(double d);

}  // namespace corvane::json
