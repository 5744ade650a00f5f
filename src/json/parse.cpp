#include "json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
#include <cstdio>
#include <locale>
#include <sstream>
#endif

#include "json/error.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace corvane::json {
namespace {

// The double nearest to the decimal text, as std::from_chars gives it. libc++ before 20 has no
// from_chars for floating point (the C++ library of macOS among them): there the stream reader
// in the "C" locale gives the same correctly rounded value, whatever locale the process has.
std::from_chars_result decimalToDouble(const char* first, const char* last, double& out) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
  std::istringstream in(std::string(first, last));
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (!in.fail() && in.peek() == EOF) {
    out = v;
    return {last, std::errc()};
  }
  if (in.fail() && (std::isinf(v) || (v == 0 && first != last))) {
    return {last, std::errc::result_out_of_range};  // beyond the doubles, or below them
  }
  return {first, std::errc::invalid_argument};
#else
  return std::from_chars(first, last, out);
#endif
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kTooDeep = "exceeded max depth";

// 'x' for the byte the reader stopped at, with the usual escapes for the unprintable.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  text::appendRune(one, c);  // a lone byte reads as the code point of the same number
  std::string q = text::quote(one);
  q.front() = q.back() = '\'';
  return q;
}

std::string invalid(unsigned char c, std::string_view context) {
  return "invalid character " + quoteChar(c) + " " + std::string(context);
}

// Walks the text the way a reader does, without building anything, to say where and why it
// stops being JSON. Only runs once Boost.JSON has refused the text, so it favours plain code
// over speed; it keeps its own stack, so no input can make it recurse.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view s) : s_(s) {}

  std::string run() {
    std::vector<char> stack;  // '{' or '['
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (atEnd()) return std::string(kUnexpectedEnd);
      const unsigned char c = cur();
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return std::string(kTooDeep);
        ++i_;
        skipSpace();
        if (atEnd()) return std::string(kUnexpectedEnd);
        if (c == '[') {
          if (cur() == ']') {
            ++i_;
          } else {
            stack.push_back('[');
            continue;
          }
        } else if (cur() == '}') {
          ++i_;
        } else {
          stack.push_back('{');
          if (auto err = key(); !err.empty()) return err;
          continue;
        }
      } else if (auto err = scalar(); !err.empty()) {
        return err;
      }

      // After a value: close containers or move to the next element.
      for (;;) {
        skipSpace();
        if (stack.empty()) {
          return atEnd() ? std::string() : invalid(cur(), "after top-level value");
        }
        if (atEnd()) return std::string(kUnexpectedEnd);
        const unsigned char d = cur();
        if (stack.back() == '[') {
          if (d == ']') {
            ++i_;
            stack.pop_back();
            continue;
          }
          if (d != ',') return invalid(d, "after array element");
          ++i_;
          break;
        }
        if (d == '}') {
          ++i_;
          stack.pop_back();
          continue;
        }
        if (d != ',') return invalid(d, "after object key:value pair");
        ++i_;
        skipSpace();
        if (atEnd()) return std::string(kUnexpectedEnd);
        if (auto err = key(); !err.empty()) return err;
        break;
      }
    }
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }

  void skipSpace() {
    while (!atEnd() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++i_;
  }

  // At the start of an object key; consumes the key and its colon.
  std::string key() {
    if (cur() != '"') return invalid(cur(), "looking for beginning of object key string");
    if (auto err = string(); !err.empty()) return err;
    skipSpace();
    if (atEnd()) return std::string(kUnexpectedEnd);
    if (cur() != ':') return invalid(cur(), "after object key");
    ++i_;
    return {};
  }

  std::string scalar() {
    const unsigned char c = cur();
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid(c, "looking for beginning of value");
  }

  std::string string() {
    ++i_;  // opening quote
    while (!atEnd()) {
      const unsigned char c = cur();
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return invalid(c, "in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (atEnd()) break;
      const unsigned char e = cur();
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (atEnd()) return std::string(kUnexpectedEnd);
          if (!isHex(cur())) return invalid(cur(), "in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
        return invalid(e, "in string escape code");
      }
      ++i_;
    }
    return std::string(kUnexpectedEnd);
  }

  std::string number() {
    if (cur() == '-') {
      ++i_;
      if (atEnd()) return std::string(kUnexpectedEnd);
      if (!isDigit(cur())) return invalid(cur(), "in numeric literal");
    }
    if (cur() == '0') {
      ++i_;
    } else {
      while (!atEnd() && isDigit(cur())) ++i_;
    }
    if (!atEnd() && cur() == '.') {
      ++i_;
      if (atEnd()) return std::string(kUnexpectedEnd);
      if (!isDigit(cur())) return invalid(cur(), "after decimal point in numeric literal");
      while (!atEnd() && isDigit(cur())) ++i_;
    }
    if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
      ++i_;
      if (!atEnd() && (cur() == '+' || cur() == '-')) ++i_;
      if (atEnd()) return std::string(kUnexpectedEnd);
      if (!isDigit(cur())) return invalid(cur(), "in exponent of numeric literal");
      while (!atEnd() && isDigit(cur())) ++i_;
    }
    return {};
  }

  std::string literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd()) return std::string(kUnexpectedEnd);
      if (cur() != static_cast<unsigned char>(word[k])) {
        return invalid(cur(), "in literal " + std::string(word) + " (expecting " +
                                  quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return {};
  }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i], or -1.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(static_cast<unsigned char>(s[k]));
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

}  // namespace

std::string replaceLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = escapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = escapedUnit(s, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out.append("\\ufffd");
        changed = true;
        i += 6;
        continue;
      }
      // Any other escape: its backslash and the character after it go out as they are.
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return changed ? out : std::string();
}

namespace {

// Builds the value like Boost.JSON's own parser, except that doubles are converted from their
// text exactly: the stock conversion of this Boost release may be one unit in the last place
// off, and a number passed through us must come out as it went in.
struct ValueBuilder : ParseHandlerBase {
  boost::json::value_stack st;
  std::size_t values = 0;   // built so far, keys included; bounded by kMaxValues
  std::string number;       // the pieces of a number split across buffers (not with one buffer)
  std::string huge_number;  // the first number beyond the range of a double, if any

  // Counts one more value; past the budget the parse stops with Errc::too_many_values. The
  // refusal is kept out of line: this runs for every value read.
  bool take(ec_t& ec) {
    if (++values > kMaxValues) [[unlikely]]
      return refuse(ec);
    return true;
  }
  [[gnu::noinline, gnu::cold]] static bool refuse(ec_t& ec) {
    ec = Errc::too_many_values;
    return false;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) { return take(ec); }
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t& ec) { return take(ec); }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t& ec) {
    if (!take(ec)) return false;
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t& ec) {
    if (!take(ec)) return false;
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv_t, ec_t& ec) {
    if (!take(ec)) return false;
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv_t, ec_t& ec) {
    if (!take(ec)) return false;
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, sv_t s, ec_t& ec) {
    if (!take(ec)) return false;
    number.append(s.data(), s.size());
    double exact = 0;
    const auto r = decimalToDouble(number.data(), number.data() + number.size(), exact);
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) {
      d = exact;
    } else if (r.ec == std::errc::result_out_of_range && std::isinf(d) && huge_number.empty()) {
      huge_number = number;  // 1e400; a result below the smallest double rounds to it
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t& ec) {
    if (!take(ec)) return false;
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t& ec) {
    if (!take(ec)) return false;
    st.push_null();
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }
};

RawParse parseCounted(std::string_view text, bool allow_invalid_utf8, std::string* huge_number,
                      boost::json::storage_ptr sp = {}) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = allow_invalid_utf8;
  boost::json::basic_parser<ValueBuilder> p(opts);
  p.handler().st.reset(std::move(sp));
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  const std::size_t values = p.handler().values;
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return RawParse{.value = nullptr, .ec = ec, .used = used, .values = values};
  if (huge_number) *huge_number = std::move(p.handler().huge_number);
  // Constructed from the tree, not assigned: assigning would copy every value out of `sp`.
  return RawParse{.value = p.handler().st.release(), .ec = ec, .used = used, .values = values};
}

boost::json::value parseWithBoost(std::string_view text, boost::system::error_code& ec,
                                  std::string& huge_number) {
  RawParse r = parseCounted(text, true, &huge_number);
  ec = r.ec;
  return std::move(r.value);
}

std::string tooManyValues() {
  return "JSON input holds more than " + std::to_string(kMaxValues) + " values";
}

// JSON numbers have no range, but a double does; a number that cannot be held is refused the
// way a decoder refuses any value that does not fit.
Result<boost::json::value> checkRange(boost::json::value v, const std::string& huge_number) {
  if (huge_number.empty()) return v;
  return Error(Errc::type_mismatch,
               "json: cannot unmarshal number " + huge_number + " into value of type float64");
}

}  // namespace

std::string describeSyntaxError(std::string_view text) { return SyntaxChecker(text).run(); }

RawParse parseRaw(std::string_view text, bool allow_invalid_utf8, boost::json::storage_ptr sp) {
  return parseCounted(text, allow_invalid_utf8, nullptr, std::move(sp));
}

Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  std::string huge_number;
  auto v = parseWithBoost(text, ec, huge_number);
  if (!ec) return checkRange(std::move(v), huge_number);
  if (ec == boost::json::error::too_deep) return Error(Errc::too_deep, std::string(kTooDeep));
  if (ec == Errc::too_many_values) return Error(Errc::too_many_values, tooManyValues());
  if (std::string message = describeSyntaxError(text); !message.empty()) {
    return Error(message == kTooDeep ? Errc::too_deep : Errc::syntax, std::move(message));
  }

  // Well-formed, yet refused by Boost.JSON.
  if (const std::string fixed = replaceLoneSurrogates(text); !fixed.empty()) {
    ec.clear();
    v = parseWithBoost(fixed, ec, huge_number);
    if (!ec) return checkRange(std::move(v), huge_number);
  }
  if (ec == boost::json::error::exponent_overflow) {
    // 1e99999999999: no double comes near it.
    return Error(Errc::type_mismatch,
                 "json: cannot unmarshal number with an exponent out of range into value of type "
                 "float64");
  }
  return Error(Errc::syntax, ec.message());
}

}  // namespace corvane::json
