#include "cli/die.hpp"

#include <string>

#include "log/log.hpp"
#include "text/escape.hpp"

namespace corvane::cli {

void dieMessage(std::string_view message) {
  std::string line(log::kPrefix);
  // Messages carry the platform's own words (an error body, a status line), which must not
  // act on the terminal. A body's own lines are kept: an error page stays readable.
  text::appendEscaped(line, message, text::LineBreaks::keep);
  line += '\n';
  log::diagnostic(line);
}

}  // namespace corvane::cli
