#pragma once
// The names the program's texts call it by. The usage text and enrollment name the installed
// program; diagnostics, flag sets, the usage lines of subcommands and hints spell commands with
// the name every message line is signed with (log::kPrefix). Users and scripts match these texts
// byte for byte, so each name is written once, here or in the logger; only main.cpp's usage text
// spells the installed name out, to keep its columns readable.

#include <string>
#include <string_view>

#include "log/log.hpp"

namespace corvane::cli {

// The installed program, as the usage text and enrollment call it.
inline constexpr std::string_view kInstalledName = "corvane";

// The name in front of every diagnostic ("zeq: ..."), which hints also spell commands with.
inline constexpr std::string_view kMessageName = log::kPrefix.substr(0, log::kPrefix.find(':'));

// A command as flag sets, usage lines and hints spell it: command("env set") is "zeq env set".
inline std::string command(std::string_view words) {
  std::string spelled(kMessageName);
  spelled += ' ';
  spelled += words;
  return spelled;
}

// Hints several commands give word for word, kept in one place so they cannot drift apart.
// Near relatives ("run `zeq init`" without "first", "run `zeq cluster`") differ on purpose and
// stay with the command that gives them.

// "run `zeq init` first"
inline std::string runInitFirst() { return "run `" + command("init") + "` first"; }

// "run `zeq cluster use <name>` first"
inline std::string runClusterUseFirst() {
  return "run `" + command("cluster use <name>") + "` first";
}

}  // namespace corvane::cli
