#include "e2e/log_messages.hpp"

#include <regex>

namespace corvane::e2e {

std::string logMessage(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: )");
  std::smatch m;
  if (std::regex_search(line, m, prefix)) return m.suffix();
  return line;
}

std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0, nl;
  while ((nl = err.find('\n', pos)) != std::string::npos) {
    out.push_back(logMessage(err.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  if (pos < err.size()) out.push_back(err.substr(pos));
  return out;
}

}  // namespace corvane::e2e
