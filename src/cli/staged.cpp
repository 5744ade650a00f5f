/*
 * Passes a staged value to the secrets store under the configuration directory, and turns a failed
 * write into a warning on standard error rather than a failing exit.
 */
#include "cli/staged.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/config.hpp"
#include "log/log.hpp"
#include "secrets/store.hpp"

namespace corvane::cli {

void rememberStaged(std::string_view name, std::string_view value) {
  auto r = secrets::remember(secrets::StorePaths::in(configDir()), name, value);
  if (!r) {
    fmt::print(stderr, "{}warning: {}; `stdio` will not mask the value of {}\n", log::kPrefix,
               r.error(), name);
  }
}

}  // namespace corvane::cli
