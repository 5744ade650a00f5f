#pragma once
// Reading what corvane logs on standard error. Each log line starts with the logger's prefix,
// local date and time and the source position ("2026/12/16 09:01:27 stdio.cpp:42: "), which
// changes from run to run and from edit to edit; tests compare the message after it. Free of
// GoogleTest: the soak reads its children's logs with it too.

#include <string>
#include <vector>

namespace corvane::e2e {

// The message of one log line: the line without the logger's prefix. A line without the prefix
// (the continuation of a multi-line message, a library's stray write) comes back as it is.
std::string logMessage(const std::string& line);

// The message of every line of `err`. An unterminated last line is kept as it is, prefix and
// all, so a log line that lost its line feed never passes for a whole message.
std::vector<std::string> logMessages(const std::string& err);

}  // namespace corvane::e2e
