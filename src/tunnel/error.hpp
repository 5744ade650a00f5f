#pragma once
// The tunnel's own failures, and what callers ask of a failure whichever layer made it.
//
//   if (err.cause() == tunnel::condition::closed) ...   // an ordinary end, not a fault

#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>
#include <type_traits>

namespace corvane::tunnel {

enum class Errc {
  // An operation on a network connection after this side closed it; the text is the one the
  // broker-facing messages have always shown: "use of closed network connection".
  connClosed = 1,
  // A forwarded connection found no live session within its wait: "no tunnel session".
  noSession = 2,
};

// Kinds of failure, matching codes of the tunnel, of the multiplexer and of the system.
enum class condition {
  // An operation on an end that is already closed: a network connection this side closed,
  // the multiplexer's closed stream or ended session. The end of the stream is not one: the
  // other side finished, nothing was closed under an operation.
  closed = 1,
};

const boost::system::error_category& category();
const boost::system::error_category& conditionCategory();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

inline boost::system::error_condition make_error_condition(condition c) {
  return {static_cast<int>(c), conditionCategory()};
}

}  // namespace corvane::tunnel

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::Errc> : std::true_type {};
template <>
struct boost::system::is_error_condition_enum<corvane::tunnel::condition> : std::true_type {};
