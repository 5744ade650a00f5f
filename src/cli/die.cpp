#include "cli/die.hpp"

#include <cstdio>
#include <string>

#include "log/log.hpp"

namespace corvane::cli {

void dieMessage(std::string_view message) {
  std::string line(log::kPrefix);
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace corvane::cli
