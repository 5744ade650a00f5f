// `corvane log`: the journal of the AI client's tool calls, for a person. One aligned line per
// call, newest last; `-f` keeps printing calls as they are made, whichever `stdio` makes them.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "journal/reader.hpp"

namespace corvane::cli {
namespace {

// How often -f looks for new calls: a call shows up well within a glance.
constexpr std::chrono::milliseconds kFollowEvery{200};

// With --json the journal's stored line is printed unchanged; otherwise the entry is formatted for
// a person, coloured only when asked. The text goes out through fwrite, so nothing in a call's
// text is taken as a format.
void print(const journal::Line& line, bool as_json, bool colour) {
  const std::string text = (as_json ? line.raw : journal::formatLine(line.entry, colour)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

// Returns 2 for a usage error, 0 once the backlog is printed when not following, and 1 only when
// following and standard output can no longer be flushed.
int cmdLog(Args args) {
  std::int64_t count = 20;
  bool follow = false;
  bool as_json = false;
  std::string since;
  journal::Filter filter;
  FlagSet flags(command("log"));
  flags.intVar(&count, "n", 20, "show the last `N` calls (0: none, for -f alone)");
  flags.boolVar(&follow, "f", false, "keep printing calls as they are made");
  flags.stringVar(&since, "since", "", "only calls made in the last `DURATION` (90s, 15m, 2h, 7d)");
  flags.stringVar(&filter.tool, "tool", "", "only calls of this tool");
  flags.stringVar(&filter.sandbox, "sandbox", "", "only calls in this sandbox");
  flags.boolVar(&as_json, "json", false, "print the journal's lines as stored");
  if (!flags.parse(args)) return 2;
  // Leftover words or a negative -n are refused. -n 0 passes and prints no backlog, which leaves
  // -f showing only new calls.
  if (!flags.args().empty() || count < 0) {
    die("{} [-n N] [-f] [--since DURATION] [--tool NAME] [--sandbox ID] [--json]", command("log"));
    return 2;
  }
  if (!since.empty()) {
    auto d = journal::parseDuration(since);
    if (!d) {
      die("--since: {}", d.error());
      return 2;
    }
    // The duration becomes a fixed cutoff taken once here, so under -f the window does not slide
    // forward.
    filter.since = std::chrono::system_clock::now() - *d;
  }
  // Colour only for a terminal and never with --json, so piped or JSON output carries no escape
  // codes.
  const bool colour = !as_json && ::isatty(STDOUT_FILENO) == 1;

  const auto paths = journal::Paths::in(configDir());
  journal::LineSorter sorter(filter);
  auto calls = journal::readRotated(paths, sorter);
  // What the follower's first poll returns goes through the same sorter and is added after the
  // rotated files' calls, so those calls count toward the last N shown.
  journal::Follower live(paths);
  for (const auto& raw : live.poll()) {
    if (auto line = sorter.take(raw)) calls.push_back(std::move(*line));
  }
  // The last `shown` calls are printed. With 50 calls and -n 20 the loop prints indices 30 to 49.
  // With -n 0 it starts at the end and prints none. With fewer calls than N it prints them all.
  const std::size_t shown = std::min<std::size_t>(calls.size(), static_cast<std::size_t>(count));
  for (std::size_t i = calls.size() - shown; i < calls.size(); ++i)
    print(calls[i], as_json, colour);
  std::fflush(stdout);
  std::size_t damaged = sorter.damaged();
  if (damaged > 0) die("{} damaged journal {} skipped", damaged, damaged == 1 ? "line" : "lines");
  if (!follow) return 0;

  for (;;) {
    std::this_thread::sleep_for(kFollowEvery);
    for (const auto& raw : live.poll()) {
      if (auto line = sorter.take(raw)) print(*line, as_json, colour);
    }
    if (std::fflush(stdout) != 0) return 1;  // the reader went away
    // The warning repeats only when the count has grown, and it gives the running total: going
    // from 2 to 3 prints "3 damaged journal lines skipped".
    if (sorter.damaged() > damaged) {
      damaged = sorter.damaged();
      die("{} damaged journal {} skipped", damaged, damaged == 1 ? "line" : "lines");
    }
  }
}

}  // namespace corvane::cli
