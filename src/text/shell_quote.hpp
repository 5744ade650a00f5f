#pragma once
// Words for a POSIX shell: whatever a word holds (spaces, quotes, "$", newlines, any byte),
// the shell reads it back as that one word and runs nothing in it.

#include <span>
#include <string>
#include <string_view>

namespace corvane::text {

// `s` as one shell word: left bare when it holds only letters, digits and "@%+=:,./_-" (and
// does not start with "-", so that no command takes it for an option by its looks alone),
// otherwise in single quotes, each ' written as '\''. The empty word is ''.
std::string shellQuote(std::string_view s);

// `s` in single quotes whatever it holds: the form for paths inside scripts.
std::string shellQuoteAlways(std::string_view s);

// The words joined by spaces, each quoted with shellQuote: a command line that runs the
// program of the first word with the others as its arguments.
std::string shellJoin(std::span<const std::string> words);

}  // namespace corvane::text
