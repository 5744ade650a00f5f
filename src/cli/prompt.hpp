#pragma once
// Interactive input on standard input: a visible line reader for answers (the app URL, the
// cluster choice), a hidden one for secret values (the enrollment token, `env set`), and the
// value prompt of `service bind`, which hides what the user types whenever it can and says so
// when it cannot.
// Prompts go to standard error; standard output carries only results.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::cli {

// Writes `label` to standard error and reads one line, one byte at a time so nothing beyond
// the line is consumed (a later prompt or hidden read starts at the next line). The line feed
// and every trailing space, tab, CR and LF are removed; leading white space is kept. End of
// input (or a read error) ends the line; before any byte it gives "".
std::string prompt(std::string_view label);

// Reads one line from the terminal on standard input with echo switched off (line editing and
// signal keys stay): echo goes off and input typed ahead is discarded first, then `label` is
// written to standard error; a line feed follows the read, also when it failed. The
// terminal's settings are restored on every way out, a terminating signal included. Returns
// the line trimmed of white space on both sides. Standard input that is not a terminal is an
// error (the label and the line feed are still written): there is no visible fallback. End of
// input before any character is an error too.
Result<std::string> readHidden(std::string_view label);

// The enrollment token's prompt: on a terminal read as readHidden reads, otherwise as `prompt`
// reads; either way trimmed as `prompt` trims (trailing white space only), and a failed read
// or end of input gives "".
std::string promptSecret(std::string_view label);

// The value prompt of `service bind`: "<name>: " on standard error, then the value read with
// readHidden when `hidden` and standard input is a terminal; otherwise read visibly with
// `prompt` (trailing white space removed), after the once-per-process warning when `hidden`.
Result<std::string> promptValue(std::string_view name, bool hidden);

// Prints the visible-input warning on its first call in the process; later calls print nothing.
void warnedNonTTYOnce();

// True when `text`, upper-cased, contains any of `words` (given in upper case).
bool containsAny(std::string_view text, std::span<const std::string_view> words);

// The variable names whose values are read with echo off.
inline constexpr std::array<std::string_view, 4> kHiddenValueWords = {"PASSWORD", "TOKEN", "SECRET",
                                                                      "KEY"};

}  // namespace corvane::cli
