/*
 * Reads the journal back for a person. readRotated walks the rotated files oldest first and passes
 * each complete line through a LineSorter, which decodes it, counts the damaged ones and keeps
 * those its Filter accepts. The live file is left to a Follower, whose descriptor and partial-line
 * buffer persist between polls, so reading carries on in the live file where the rotated ones end.
 * formatLine turns an Entry into one aligned row, and parseDuration turns a --since text into
 * milliseconds.
 */
#include "journal/reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "fs/fs.hpp"
#include "text/escape.hpp"

namespace corvane::journal {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// Each of the kept files is at most a little over kRotateBytes; a file far beyond that was not
// written by us and is read no further than this.
constexpr std::size_t kMaxJournalFile = 4 * kRotateBytes;

// The longest --since, in milliseconds: a hundred years.
constexpr std::int64_t kLongestSince = std::int64_t{100} * 365 * 24 * 3600 * 1000;

// Texts from the journal go through here before reaching the terminal, so a stored control
// character or line break is printed escaped rather than breaking the one-row layout.
std::string shown(std::string_view s) { return text::escapeControls(s, text::LineBreaks::escape); }

// Renders one summary value for the args column: scalars as their text, and anything else (object,
// array, null) as an ellipsis.
std::string argText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return fmt::format("{}", v.get_double());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  return "…";
}

// The unit is picked by size: 812 gives "812ms", 1500 gives "1.5s", and 125000 gives "2m05s" (two
// whole minutes, then 5000 ms shown as two-digit seconds).
std::string duration(std::int64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000);
  return fmt::format("{}m{:02}s", ms / 60000, ms % 60000 / 1000);
}

// Moves each complete line out of `partial` and leaves only the unterminated tail there for the
// next read to extend: "a\nb" yields "a" and keeps "b".
void splitLines(std::string& partial, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(partial.substr(start, nl - start));
  }
  partial.erase(0, start);
}

}  // namespace

// An unset `since`, or an empty tool or sandbox, imposes no condition; an entry stamped exactly at
// `since` still matches.
bool Filter::matches(const Entry& e) const {
  if (since && e.time < *since) return false;
  if (!tool.empty() && e.tool != tool) return false;
  if (!sandbox.empty() && e.sandbox != sandbox) return false;
  return true;
}

// Blank lines are skipped without counting as damage. Only a line that fails to decode raises the
// damaged count, and calls the filter rejects are neither kept nor counted.
std::optional<Line> LineSorter::take(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto e = decode(raw);
  if (!e) {
    ++damaged_;
    return std::nullopt;
  }
  if (!filter_.matches(*e)) return std::nullopt;
  return Line{std::string(raw), std::move(*e)};
}

std::vector<Line> readRotated(const Paths& paths, LineSorter& sorter) {
  std::vector<Line> out;
  // Goes from calls.jsonl.2 down to calls.jsonl.1, so the oldest file comes first; generation 0,
  // the live file, is left to the Follower. A file that cannot be read is skipped.
  for (int n = kKeptFiles - 1; n > 0; --n) {
    auto text = fs::readOwnFile(paths.generation(n), fs::FinalLink::refuse, kMaxJournalFile);
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // cut short by a full disk
      if (auto line = sorter.take(rest.substr(0, nl))) out.push_back(std::move(*line));
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

std::string formatLine(const Entry& e, bool colour) {
  const std::time_t t = std::chrono::system_clock::to_time_t(e.time);
  std::tm local{};
  localtime_r(&t, &local);
  // Padded to nine columns, the length of "timed out", before any colour codes are added, so the
  // escapes do not count toward the width.
  std::string outcome = fmt::format("{:<9}", e.outcome);
  if (colour && e.outcome != kOk) {
    const std::string_view c = e.outcome == kCancelled ? kYellow : kRed;
    outcome = fmt::format("{}{}{}", c, outcome, kReset);
  }
  std::string args;
  for (const auto& kv : e.args) {
    if (!args.empty()) args += ' ';
    args += fmt::format("{}={}", std::string_view(kv.key().data(), kv.key().size()),
                        argText(kv.value()));
  }
  // Columns: local date and time, tool padded to 17, sandbox (or "-") padded to 14, outcome,
  // duration right-aligned in 7, then the argument summary.
  std::string line = fmt::format(
      "{:04}-{:02}-{:02} {:02}:{:02}:{:02}  {:<17} {:<14} {} {:>7}  {}", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, shown(e.tool),
      e.sandbox.empty() ? "-" : shown(e.sandbox), outcome, duration(e.duration_ms), shown(args));
  if (!e.error.empty()) line += fmt::format("{}: {}", args.empty() ? "" : " ", shown(e.error));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

Follower::~Follower() {
  if (fd_ >= 0) ::close(fd_);
}

bool Follower::openLive() {
  // O_NOFOLLOW makes the open fail when the live path is a symbolic link; a failed open leaves fd_
  // at -1, which poll treats as no journal yet.
  fd_ = ::open(paths_.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd_ >= 0;
}

// With no live file yet, nothing is skipped and fd_ stays -1, so the first poll after the file
// appears returns all of it.
void Follower::skipToEnd() {
  if (fd_ < 0 && !openLive()) return;
  ::lseek(fd_, 0, SEEK_END);
}

// Reads until end of file or an error, retrying on EINTR. Complete lines go to `out` as they
// appear; a trailing partial line waits in partial_ for a later call.
void Follower::drain(std::vector<std::string>& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(buf, static_cast<std::size_t>(n));
    splitLines(partial_, out);
  }
}

std::vector<std::string> Follower::poll() {
  std::vector<std::string> out;
  if (fd_ < 0) {
    // No journal yet: the first call creates it, and all of it is new.
    if (!openLive()) return out;
  }
  drain(out);
  struct stat ours {
  }, at{};
  ::fstat(fd_, &ours);
  // A different inode or device at the path means the file we hold was renamed away by rotation.
  if (::stat(paths_.file.c_str(), &at) == 0 &&
      (at.st_ino != ours.st_ino || at.st_dev != ours.st_dev)) {
    // Rotated: nothing is written to the old file after the rename, so one more read takes
    // the rest of it; the new file is read from its start.
    drain(out);
    ::close(fd_);
    fd_ = -1;
    // The old file's unterminated tail is dropped here, so it cannot be glued onto the first line
    // of the new file.
    partial_.clear();
    if (openLive()) drain(out);
  }
  return out;
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  using std::chrono::milliseconds;
  const auto bad = [&] { return errorf("invalid duration \"{}\" (say 90s, 15m, 2h or 7d)", text); };
  if (text.empty()) return bad();
  milliseconds total{0};
  std::string_view rest = text;
  while (!rest.empty()) {
    std::int64_t n = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // from_chars accepts a leading minus, so negatives are refused here; a plus sign or a missing
    // number already fails the parse.
    if (r.ec != std::errc() || n < 0) return bad();
    rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
    std::int64_t unit = 0;
    // "ms" is tested before the single letters; otherwise the 'm' would be taken as minutes and
    // the leftover 's' would fail as a number.
    if (rest.starts_with("ms")) {
      unit = 1;
      rest.remove_prefix(2);
    } else if (!rest.empty()) {
      switch (rest.front()) {
        case 's':
          unit = 1000;
          break;
        case 'm':
          unit = 60 * 1000;
          break;
        case 'h':
          unit = 3600 * 1000;
          break;
        case 'd':
          unit = 24 * 3600 * 1000;
          break;
        default:
          return bad();
      }
      rest.remove_prefix(1);
    } else {
      // A number with no unit is refused, so "90" is an error rather than 90 milliseconds.
      return bad();
    }
    // A duration past kLongestSince reaches back before any journal: taken as that, so that
    // neither the product nor the time it is subtracted from overflows.
    const std::int64_t part = n > kLongestSince / unit ? kLongestSince : n * unit;
    // Parts add up: "1h30m" gives 3600000 + 1800000 = 5400000 ms. The sum is capped at
    // kLongestSince as well.
    total = milliseconds(std::min<std::int64_t>(total.count() + part, kLongestSince));
  }
  // A sum of zero, as in "0s" or "0m0s", is refused, so only positive durations pass.
  if (total.count() <= 0) return bad();
  return total;
}

}  // namespace corvane::journal
