#pragma once
// The diagnostic printer of every command: "zeq: <message>\n" on standard error. It does not
// end the process; the caller returns status 1 right after it.

#include <fmt/format.h>

#include <string_view>

namespace corvane::cli {

void dieMessage(std::string_view message);

template <class... Args>
void die(fmt::format_string<Args...> format, Args&&... args) {
  dieMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace corvane::cli
