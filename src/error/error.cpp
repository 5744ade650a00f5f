/*
 * Builds an Error from an error_code, prefixes context while keeping the cause, and aborts with
 * file, line and message when a failed Result is read.
 */
#include "error/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane {

Error::Error(boost::system::error_code cause) : message_(cause.message()), cause_(cause) {}

Error Error::wrap(std::string_view context) const {
  std::string text;
  // Sized for the context, the two-character separator and the message, so the three appends need
  // one allocation.
  text.reserve(context.size() + 2 + message_.size());
  text.append(context).append(": ").append(message_);
  return Error(cause_, std::move(text));
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  std::fprintf(stderr, "%s:%u: value() of an error result: %s\n", loc.file_name(),
               static_cast<unsigned>(loc.line()), e.message().c_str());
  std::abort();
}

}  // namespace corvane
