#include "cli/commands.hpp"
#include "cli/die.hpp"

namespace corvane::cli {

// Not built yet: says so rather than pretending to work.
int cmdService(Args) {
  die("service: not available yet");
  return 1;
}

}  // namespace corvane::cli
