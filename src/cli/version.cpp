// `version` and `--version`: what a bug report starts with.

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdio>

#include "cli/build_info.hpp"
#include "cli/commands.hpp"
#include "cli/names.hpp"

namespace corvane::cli {

// The version and commit this binary was built from, the OpenSSL it runs with (the library
// loaded now, which a system update may have changed since the build) and the system it was
// built for, one of several builds of the same commit. Further words are ignored, as `status`
// and `help` ignore them.
int cmdVersion(Args) {
  fmt::print(stdout, "{} {}\n", kInstalledName, CORVANE_BUILD_VERSION);
  fmt::print(stdout, "commit:  {}\n", CORVANE_BUILD_COMMIT);
  fmt::print(stdout, "openssl: {}\n", OpenSSL_version(OPENSSL_VERSION));
  fmt::print(stdout, "target:  {}\n", CORVANE_BUILD_TARGET);
  return 0;
}

}  // namespace corvane::cli
