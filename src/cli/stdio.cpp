#include "cli/commands.hpp"
#include "cli/die.hpp"

namespace corvane::cli {

// Not built yet: says so rather than pretending to work.
int cmdStdio(Args) {
  die("stdio: not available yet");
  return 1;
}

}  // namespace corvane::cli
