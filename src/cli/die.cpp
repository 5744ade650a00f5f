#include "cli/die.hpp"

#include <cstdio>
#include <string>

namespace corvane::cli {

void dieMessage(std::string_view message) {
  std::string line = "zeq: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace corvane::cli
