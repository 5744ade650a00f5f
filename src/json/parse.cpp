#include "json/parse.hpp"

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace corvane::json {
namespace {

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

}  // namespace

std::string describeSyntaxError(std::string_view text) { return SyntaxChecker(text).run(); }

Result<boost::json::value> parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec,
                              boost::json::storage_ptr(), opts);
  if (!ec) return v;
  if (ec == boost::json::error::too_deep) return Error(Errc::too_deep, std::string(kTooDeep));
  std::string message = describeSyntaxError(text);
  if (message == kTooDeep) return Error(Errc::too_deep, std::move(message));
  // Boost.JSON refuses a few texts that are well-formed (a number beyond the range of a
  // double, a lone surrogate escape); its own words describe those.
  if (message.empty()) message = ec.message();
  return Error(Errc::syntax, std::move(message));
}

}  // namespace corvane::json
