#pragma once
// The calls that differ from one operating system to the next, each with its Linux and macOS
// forms and a POSIX fallback, so the rest of the program is written against POSIX, Asio and
// OpenSSL alone. A new system-specific call belongs here, behind a name that says what it
// gives, not how a system gives it.
//
// Randomness needs nothing here: OpenSSL's RAND_bytes serves every system.

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::os {

// The absolute path of the running program's file, symbolic links resolved: what another
// program (an AI client) must start to run this one. Errors: "executable path: <reason>".
Result<std::string> executablePath();

// Where desktop programs keep their per-user settings under `home`: $XDG_CONFIG_HOME when it
// is an absolute path, else `home`/.config on Linux and other Unix systems;
// `home`/Library/Application Support on macOS.
std::string userConfigDir(std::string_view home);

// A file description of our own, write-only and non-blocking, for the pipe or terminal open
// on `fd`, so that making it non-blocking leaves the description other processes share alone;
// -1 where the system cannot give one (only Linux can, through /proc: elsewhere opening
// /dev/fd/N shares the description).
int reopenNonBlocking(int fd);

}  // namespace corvane::os
