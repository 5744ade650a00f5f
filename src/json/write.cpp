/*
 * Serializes boost::json values as JSON text appended to a caller's std::string. Writer walks the
 * tree recursively: value dispatches on the kind, and array and object write brackets, commas and,
 * when indenting, a line feed plus two blanks per depth level, calling value again for each
 * element. Strings and doubles go through appendString and appendNumber, which callers can also
 * use directly. Each public entry point builds a short-lived Writer over the buffer, choosing
 * compact or indented form; the Writer holds only a reference to the buffer, the options and the
 * current depth.
 */
#include "json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "text/utf8.hpp"

namespace corvane::json {
namespace {

// What each byte needs inside a string literal: 0 copied as is, 1 escaped, 2 starts a
// multi-byte (or invalid) sequence that must be looked at whole.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  // Every control byte below 0x20 takes class 1, so it is escaped rather than copied.
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  // Every byte with the high bit set takes class 2, so ASCII is judged by the table alone and only
  // non-ASCII bytes reach the UTF-8 decoder.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  const char buf[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, sizeof buf);
}

class Writer {
 public:
  Writer(std::string& out, WriteOptions opts, bool indent)
      : out_(out), opts_(opts), indent_(indent) {}

  void value(const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        out_.append("null");
        return;
      case boost::json::kind::bool_:
        out_.append(v.get_bool() ? "true" : "false");
        return;
      case boost::json::kind::int64:
        integer(v.get_int64());
        return;
      case boost::json::kind::uint64:
        integer(v.get_uint64());
        return;
      case boost::json::kind::double_:
        appendNumber(out_, v.get_double());
        return;
      case boost::json::kind::string: {
        const auto& s = v.get_string();
        appendString(out_, std::string_view(s.data(), s.size()));
        return;
      }
      case boost::json::kind::array:
        array(v.get_array());
        return;
      case boost::json::kind::object:
        object(v.get_object());
        return;
    }
  }

  void array(const boost::json::array& a) {
    if (a.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    // Depth is raised before the first separator, so each element's line is indented one level
    // deeper than the bracket. It is lowered before the closing newline, so the bracket lines up
    // with the line that opened it.
    ++depth_;
    bool first = true;
    for (const auto& e : a) {
      separator(first);
      value(e);
    }
    --depth_;
    newline();
    out_.push_back(']');
  }

  void object(const boost::json::object& o) {
    if (o.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    ++depth_;
    bool first = true;
    // std::is_sorted is a single linear pass, so objects already in key order skip collecting and
    // sorting pointers.
    if (opts_.sortKeys && !isSorted(o)) {
      // The order lives on the stack for the objects a record or a message makes.
      using Entry = const boost::json::key_value_pair*;
      // Only pointers to the members are sorted, never the members themselves. Objects of up to 32
      // members use the stack array; larger ones use a heap vector sized to the object.
      std::array<Entry, 32> small;
      std::vector<Entry> large;
      if (o.size() > small.size()) large.resize(o.size());
      std::span<Entry> order(o.size() > small.size() ? large.data() : small.data(), o.size());
      std::size_t i = 0;
      for (const auto& kv : o) order[i++] = &kv;
      // std::sort is not stable, so two members with equal keys may come out in either order.
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      for (const auto* kv : order) member(*kv, first);
    } else {
      for (const auto& kv : o) member(kv, first);
    }
    --depth_;
    newline();
    out_.push_back('}');
  }

 private:
  static bool isSorted(const boost::json::object& o) {
    return std::is_sorted(o.begin(), o.end(),
                          [](const auto& a, const auto& b) { return a.key() < b.key(); });
  }

  // The separator comes first, so the comma and line feed go before the key. The blank after the
  // colon appears only in indented form.
  void member(const boost::json::key_value_pair& kv, bool& first) {
    separator(first);
    appendString(out_, std::string_view(kv.key().data(), kv.key().size()));
    out_.append(indent_ ? ": " : ":");
    value(kv.value());
  }

  // first is shared by reference across one container's loop, so only the first element goes
  // without a comma.
  void separator(bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    newline();
  }

  void newline() {
    // In compact form this does nothing, so compact output has no whitespace at all.
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  template <class Int>
  void integer(Int n) {
    // 24 bytes hold the longest 64-bit value (20 digits, or 19 plus a minus sign), so to_chars
    // cannot fail here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  WriteOptions opts_;
  bool indent_;
  std::size_t depth_ = 0;
};

// Room for `extra` more bytes, growing geometrically: reserving the exact size on every call
// would copy a large buffer again for each small string written after a big one.
void makeRoom(std::string& out, std::size_t extra) {
  // For example, with size 90, capacity 100 and extra 20: need is 110, which exceeds 100, so the
  // reserve is max(110, 200) = 200.
  const std::size_t need = out.size() + extra;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  // This reserves the quotes and the raw bytes. Escapes can make the output longer, and those
  // later appends grow the buffer on their own.
  makeRoom(out, s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Everything that needs no escape (plain ASCII, well-formed UTF-8 other than U+2028 and
    // U+2029) goes out in one append per run: a base64 payload of megabytes is one append.
    std::size_t run = i;
    // r is read after the run only when the run stopped at a class 2 byte, and then it holds the
    // decode of that very byte.
    text::Rune r{0, 1, true};
    while (run < n) {
      const std::uint8_t cls = kByteClass[p[run]];
      if (cls == 0) {
        ++run;
        continue;
      }
      if (cls == 1) break;
      r = text::decodeRune(s, run);
      // On a break, run stays at the start of the rejected sequence, so that sequence is left out
      // of the run appended below.
      if (!r.valid || r.value == 0x2028 || r.value == 0x2029) break;
      run += static_cast<std::size_t>(r.size);
    }
    // The run may be empty when the very first byte needs an escape.
    out.append(s.data() + i, run - i);
    i = run;
    if (i == n) break;

    if (kByteClass[p[i]] == 2) {  // invalid UTF-8 or a line/paragraph separator
      if (r.valid) {
        appendUnicodeEscape(out, static_cast<unsigned>(r.value));
      } else {
        out.append("\\ufffd");
      }
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    switch (const unsigned char c = p[i]) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        appendUnicodeEscape(out, c);  // other controls and < > &
    }
    ++i;
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Zero is handled apart so that the sign of negative zero is kept as "-0".
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back to d, as d.ddde±x, then laid out again.
  char sci[32];
  // Scientific to_chars without a precision gives the shortest digits that read back to d; for
  // example 123.45 gives "1.2345e+02".
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  // The parse skips the 'e' and any '+', but leaves a '-' for from_chars; for example "e-07"
  // parses as -7.
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  std::size_t nd = 0;
  for (char c : mantissa) {
    // With the dot removed, "1.2345" becomes digits "12345"; the exponent alone now places the
    // decimal point.
    if (c != '.') digits[nd++] = c;
  }
  const std::string_view ds(digits, nd);

  // For example, 1e21 gives "1e+21" and 1e-7 gives "1e-07". The exponent is padded to at least two
  // digits.
  if (exponent < -6 || exponent >= 21) {
    out.push_back(ds[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(ds.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out.push_back('0');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, mag);
    out.append(eb, er.ptr);
  } else if (exponent < 0) {
    // For example, 0.0015 has digits "15" and exponent -3, which gives "0." plus two zeros plus
    // "15".
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(ds);
  } else {
    // For example, 900 has digits "9" and exponent 2, so int_digits is 3 and the output is "9"
    // padded to "900". 123.45 has five digits, so it is split into "123" and "45".
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (nd <= int_digits) {
      out.append(ds);
      out.append(int_digits - nd, '0');
    } else {
      out.append(ds.substr(0, int_digits));
      out.push_back('.');
      out.append(ds.substr(int_digits));
    }
  }
}

std::string formatNumber(double d) {
  std::string out;
  appendNumber(out, d);
  return out;
}

void appendCompact(std::string& out, const boost::json::value& v, WriteOptions opts) {
  Writer(out, opts, false).value(v);
}

void appendIndented(std::string& out, const boost::json::value& v, WriteOptions opts) {
  Writer(out, opts, true).value(v);
}

std::string marshal(const boost::json::value& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts, false).value(v);
  return out;
}

std::string marshal(const boost::json::object& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts, false).object(v);
  return out;
}

std::string marshal(const boost::json::array& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts, false).array(v);
  return out;
}

std::string marshalIndent(const boost::json::value& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts, true).value(v);
  return out;
}

std::string marshalIndent(const boost::json::object& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts, true).object(v);
  return out;
}

std::string marshalIndent(const boost::json::array& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts, true).array(v);
  return out;
}

}  // namespace corvane::json
