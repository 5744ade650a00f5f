/*
 * Derives the default enrollment name from the host name: the first dot-separated label, with
 * ASCII upper case lowered ("Web01.Example.com" gives "web01"), and "laptop" when that label is
 * empty or the host name can't be read.
 */
#include "cli/device_name.hpp"

#include <unistd.h>

namespace corvane::cli {

std::string deviceNameFromHost(std::string_view hostname) {
  std::string name(hostname.substr(0, hostname.find('.')));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name.empty() ? "laptop" : name;
}

std::string defaultDeviceName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "laptop";
  return deviceNameFromHost(buf);
}

}  // namespace corvane::cli
