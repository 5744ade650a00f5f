// `sandbox ls|create|rm`: the cluster's sandboxes, seen, made and cleaned up from the terminal.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/prompt.hpp"
#include "cli/sandbox_client.hpp"
#include "json/json.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "platform/create.hpp"
#include "text/duration.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// Flushed after every write, so each result reaches a pipe or terminal as its step finishes rather
// than when the process exits.
void writeStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A field the platform wrote, fit for the terminal.
std::string shown(std::string_view s) { return text::escapeControls(s, text::LineBreaks::escape); }

// Seconds since the epoch of an RFC 3339 time ("2026-12-18T04:00:00Z", a fraction and an
// offset allowed); none when it is not one.
std::optional<std::int64_t> parseTime(std::string_view s) {
  std::tm tm{};
  int sec = 0;
  // Only the first 19 characters, the date and time without fraction or zone, go to sscanf;
  // requiring at least 20 leaves room for the zone, so a time with no zone is refused here.
  if (s.size() < 20 ||
      std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &sec) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so the parsed fields are shifted before
  // timegm.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC rather than local time; the zone suffix is applied after it.
  std::int64_t t = ::timegm(&tm);
  auto rest = s.substr(19);
  // A fractional second is skipped digit by digit and dropped: the result is in whole seconds.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (rest == "Z" || rest == "z") return t;
  int h = 0, m = 0;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
      std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) == 2) {
    // Local time east of UTC is ahead of it, so "+02:00" subtracts 7200 seconds to reach UTC and
    // "-05:30" adds (5*60+30)*60 = 19800.
    const std::int64_t off = (h * 60 + m) * 60;
    return rest[0] == '+' ? t - off : t + off;
  }
  // Anything else after the seconds, such as "+0200" or trailing text, is not a time.
  return std::nullopt;
}

// "2026-12-18T04:00:00Z (59m left)", "(expired)" once past; as given when it does not parse.
std::string expiry(std::string_view at) {
  // An expiry the platform did not give shows as a dash in the EXPIRES column.
  if (at.empty()) return "-";
  auto t = parseTime(at);
  if (!t) return shown(at);
  // Measured against the wall clock; a sandbox at exactly its expiry second already counts as
  // expired.
  const std::int64_t left = *t - static_cast<std::int64_t>(std::time(nullptr));
  if (left <= 0) return fmt::format("{} (expired)", shown(at));
  // The duration is written from nanoseconds: a time centuries ahead is held to what they hold.
  constexpr std::int64_t kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  return fmt::format("{} ({} left)", shown(at),
                     text::formatDuration(std::chrono::seconds(std::min(left, kLongest))));
}

// A time to live: a whole number of seconds, or a duration such as "90m", "2h30m", "1d".
std::optional<std::int64_t> parseTTL(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t total = 0;
  // Stays true only until a unit is seen: a lone "90" is 90 seconds, but once a unit appears every
  // later number needs one.
  bool bare = true;
  while (!s.empty()) {
    std::int64_t v = 0;
    // A failed parse or an empty digit run refuses the text; "2hm" gives 7200 for "2h", then fails
    // on "m" with no number before it.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data() || v < 0) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    std::int64_t unit = 1;
    if (!s.empty()) {
      bare = false;
      // Units may come in any order and repeat: "2h30m" gives 7200 + 1800 = 9000, and "1h1h" gives
      // 7200.
      switch (s.front()) {
        case 's':
          unit = 1;
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = 86400;
          break;
        default:
          return std::nullopt;
      }
      s.remove_prefix(1);
    } else if (!bare) {
      return std::nullopt;  // "1h30": the last number needs its unit
    }
    // A time to live past int64's seconds is no time to live: refused rather than overflowed.
    if (v > (std::numeric_limits<std::int64_t>::max() - total) / unit) return std::nullopt;
    total += v * unit;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<int> listSandboxes(ContextPtr ctx, ClientPtr client, bool as_json) {
  auto list = co_await client->ListSandboxes(ctx);
  if (!list) {
    die("list sandboxes: {}", list.error());
    co_return 1;
  }
  // An absent list counts as empty for the table.
  std::vector<platform::SandboxInfo> boxes = list->value_or(std::vector<platform::SandboxInfo>{});
  // The JSON form writes the platform's list as received, not sorted.
  if (as_json) {
    // JSON escapes whatever it carries: it needs no escaping for the terminal.
    writeStdout(json::marshalIndent(boost::json::object{{"sandboxes", json::toValue(*list)}}) +
                "\n");
    co_return 0;
  }
  std::sort(boxes.begin(), boxes.end(),
            [](const auto& a, const auto& b) { return a.SandboxID < b.SandboxID; });
  // Each width starts at its header's length (ID 2, STATUS 6, URL 3) and grows to the widest
  // escaped value, so characters that escaping adds are counted.
  std::size_t id_w = 2, status_w = 6, url_w = 3;
  for (const auto& b : boxes) {
    id_w = std::max(id_w, shown(b.SandboxID).size());
    status_w = std::max(status_w, shown(b.Status).size());
    url_w = std::max(url_w, shown(b.SandboxURL).size());
  }
  // Columns are left-aligned and padded to their width, two spaces apart; EXPIRES comes last and
  // is not padded.
  std::string out = fmt::format("{:<{}}  {:<{}}  {:<{}}  {}\n", "ID", id_w, "STATUS", status_w,
                                "URL", url_w, "EXPIRES");
  for (const auto& b : boxes) {
    out += fmt::format("{:<{}}  {:<{}}  {:<{}}  {}\n", shown(b.SandboxID), id_w, shown(b.Status),
                       status_w, shown(b.SandboxURL), url_w, expiry(b.ExpiresAt));
  }
  writeStdout(out);
  co_return 0;
}

asio::awaitable<int> createOne(ContextPtr ctx, ClientPtr client, std::string id, std::int64_t ttl) {
  std::string runtime_class;  // the platform's default, as the tool leaves it
  // An empty id and a ttl of 0 are passed on as they are; cmdSandboxCreate uses them to mean that
  // neither was given.
  auto created = co_await platform::createSandbox(*client, ctx, id, ttl, runtime_class);
  if (!created) {
    die("create sandbox: {}", created.error());
    co_return 1;
  }
  // The sandbox exists either way: the bindings' failure is told, not fatal.
  if (created->hook_error) die("stored service bindings: {}", *created->hook_error);
  // One line: the id, a space, then the URL.
  writeStdout(
      fmt::format("{} {}\n", shown(created->info.SandboxID), shown(created->info.SandboxURL)));
  co_return 0;
}

asio::awaitable<int> removeSandboxes(ContextPtr ctx, ClientPtr client, std::vector<std::string> ids,
                                     bool all, bool yes) {
  if (all) {
    auto list = co_await client->ListSandboxes(ctx);
    if (!list) {
      die("list sandboxes: {}", list.error());
      co_return 1;
    }
    for (const auto& b : list->value_or(std::vector<platform::SandboxInfo>{})) {
      // The ids are empty at this point, since cmdSandboxRm refuses --all together with ids, so
      // the list becomes exactly the cluster's sandboxes.
      ids.push_back(b.SandboxID);
    }
    // Sorted so that the question and the removals go in id order.
    std::sort(ids.begin(), ids.end());
    if (ids.empty()) {
      writeStdout("no sandboxes to remove\n");
      co_return 0;
    }
    if (!yes) {
      std::string names;
      for (const auto& id : ids) names += " " + shown(id);
      // A visible line is read; end of input gives "" and so counts as a no.
      const std::string answer = prompt(
          fmt::format("Remove all {} sandboxes of this cluster ({} )? [y/N] ", ids.size(), names));
      // 130 is the usual exit status after an interrupt, 128 plus SIGINT's 2.
      if (ctx->cancelled()) co_return 130;
      // Only "y", "Y" or "yes" confirm; "YES" or an empty answer remove nothing.
      if (answer != "y" && answer != "Y" && answer != "yes") {
        die("nothing removed");
        co_return 1;
      }
    }
  }
  // A failed delete does not stop the others; the status becomes 1 if any delete failed.
  int status = 0;
  for (const auto& id : ids) {
    // Checked before each delete: sandboxes removed already stay removed, and the rest are left.
    if (ctx->cancelled()) co_return 130;
    if (auto r = co_await client->DeleteSandbox(ctx, id); !r) {
      die("remove sandbox {}: {}", text::quote(id), r.error());
      status = 1;
      continue;
    }
    writeStdout(fmt::format("removed {}\n", shown(id)));
  }
  co_return status;
}

int sandboxUsage() {
  die("{} ls [--json] | create [ID] [--ttl DURATION] | rm <id>... | rm --all [--yes]",
      command("sandbox"));
  // 2 is the exit status for wrong usage here, as for a flag the parser refuses.
  return 2;
}

int cmdSandboxLs(Args args) {
  bool as_json = false;
  FlagSet flags(command("sandbox ls"));
  flags.boolVar(&as_json, "json", false, "print the platform's list as JSON");
  if (!flags.parse(args)) return 2;
  if (!flags.args().empty()) return sandboxUsage();
  return runWithClient(
      [as_json](ContextPtr ctx, ClientPtr c) { return listSandboxes(ctx, c, as_json); });
}

int cmdSandboxCreate(Args args) {
  std::string ttl_text;
  FlagSet flags(command("sandbox create"));
  flags.stringVar(&ttl_text, "ttl", "", "time to live, e.g. 90m or 2h (default: the platform's)");
  auto split = splitFlagsAndPositionals(args);
  if (!flags.parse(split.flags)) return 2;
  auto positionals = split.positionals;
  // What the flag parser leaves over counts as positional too, so more than one id in total is
  // wrong usage.
  positionals.insert(positionals.end(), flags.args().begin(), flags.args().end());
  if (positionals.size() > 1) return sandboxUsage();
  std::int64_t ttl = 0;
  if (!ttl_text.empty()) {
    auto parsed = parseTTL(ttl_text);
    // A ttl of 0, such as "0" or "0h", is refused, because 0 is what stands for the platform's
    // default below.
    if (!parsed || *parsed == 0) {
      die("invalid --ttl {} (seconds, or a duration such as 90m, 2h or 1d)", text::quote(ttl_text));
      return 2;
    }
    ttl = *parsed;
  }
  std::string id = positionals.empty() ? "" : positionals.front();
  return runWithClient(
      [id, ttl](ContextPtr ctx, ClientPtr c) { return createOne(ctx, c, id, ttl); });
}

int cmdSandboxRm(Args args) {
  bool all = false, yes = false;
  FlagSet flags(command("sandbox rm"));
  flags.boolVar(&all, "all", false, "remove every sandbox of the cluster");
  flags.boolVar(&yes, "yes", false, "remove without asking");
  auto split = splitFlagsAndPositionals(args);
  if (!flags.parse(split.flags)) return 2;
  auto ids = split.positionals;
  ids.insert(ids.end(), flags.args().begin(), flags.args().end());
  // Exactly one of --all and explicit ids: both together, or neither, is wrong usage.
  if (all == !ids.empty()) return sandboxUsage();
  // Without a terminal on standard input no one can answer the question, so --all needs --yes to
  // go ahead.
  if (all && !yes && !isTerminal(0)) {
    die("{} --all removes every sandbox of the cluster: pass --yes to confirm without a terminal",
        command("sandbox rm"));
    return 1;
  }
  return runWithClient([ids, all, yes](ContextPtr ctx, ClientPtr c) {
    return removeSandboxes(ctx, c, ids, all, yes);
  });
}

}  // namespace

int cmdSandbox(Args args) {
  if (args.empty()) return sandboxUsage();
  const std::string& word = args.front();
  // "ls" and "list" run the same subcommand.
  if (word == "ls" || word == "list") return cmdSandboxLs(args.subspan(1));
  if (word == "create") return cmdSandboxCreate(args.subspan(1));
  if (word == "rm") return cmdSandboxRm(args.subspan(1));
  return sandboxUsage();
}

}  // namespace corvane::cli
