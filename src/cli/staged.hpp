#pragma once
// The values staged from the terminal (`env set`, one-shot `service bind`) go to the sandbox;
// only their keyed fingerprints stay on the laptop (secrets/store.hpp), so that `stdio` masks
// them in what the AI client is sent.

#include <string_view>

namespace corvane::cli {

// Records the value's fingerprints beside the configuration. A failure is a warning on
// standard error: the value is still staged, but `stdio` will not recognise it.
void rememberStaged(std::string_view name, std::string_view value);

}  // namespace corvane::cli
