#pragma once
// The name a device enrolls under, unless the user gives one.

#include <string>
#include <string_view>

namespace corvane::cli {

// The device name from a host name: up to its first ".", lower-cased; "laptop" when that is
// empty.
std::string deviceNameFromHost(std::string_view hostname);
// deviceNameFromHost of this machine's host name ("laptop" when it cannot be read).
std::string defaultDeviceName();

}  // namespace corvane::cli
