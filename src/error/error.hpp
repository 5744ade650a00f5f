#pragma once
// Errors are values. An `Error` carries the whole message as the program reports it, each
// layer having prefixed its context ("tunnel.Dial: dial 127.0.0.1:443: connection refused"),
// and the root cause as an error_code, so a caller can still ask "is this the session being
// closed?" however many layers wrapped it.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvane {

class Error {
 public:
  Error() = default;
  // A leaf error with its own text and no testable cause.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A leaf error whose text is the cause's own message.
  Error(boost::system::error_code cause);  // NOLINT: implicit on purpose, like a Go error
  Error(boost::system::error_code cause, std::string message)
      : message_(std::move(message)), cause_(cause) {}

  const std::string& message() const { return message_; }
  const boost::system::error_code& cause() const { return cause_; }

  // Go's errors.Is: whether any layer wrapped this cause.
  bool is(const boost::system::error_code& c) const { return cause_ && cause_ == c; }
  template <class Enum>
    requires boost::system::is_error_code_enum<Enum>::value
  bool is(Enum e) const {
    return is(make_error_code(e));
  }

  // "context: message", keeping the cause (fmt.Errorf("context: %w", err)).
  Error wrap(std::string_view context) const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.cause_ == b.cause_;
  }

 private:
  std::string message_;
  boost::system::error_code cause_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// A leaf error from a format, for messages without a testable cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps with a formatted context: wrapf(err, "parse {}", path) gives "parse <path>: <err>".
template <class... Args>
Error wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  return err.wrap(fmt::format(format, std::forward<Args>(args)...));
}

// Called by Result<T>::value() on an error; that is a programming fault, never a path the
// program takes on purpose, so it aborts with the message rather than throwing.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
