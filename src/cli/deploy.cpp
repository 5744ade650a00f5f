#include "cli/commands.hpp"
#include "cli/die.hpp"

namespace corvane::cli {

// Not built yet: says so rather than pretending to work.
int cmdDeploy(Args) {
  die("deploy: not available yet");
  return 1;
}

}  // namespace corvane::cli
