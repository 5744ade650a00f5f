/*
 * Builds the shell commands a sandbox runs during a copy and reads back what they print, with the
 * local helpers that go with them: path splitting, Base64 through OpenSSL's block coder, a
 * streaming SHA-256 and the progress line. Every path passes through sandboxPath and then
 * shellQuoteAlways before it enters a command, and most commands end in 2>&1 so a failing tool's
 * message comes back in the output. Each command builder has a matching parser: probes answer with
 * one word per line, digests in hex, chunks in Base64, and a tree as NUL-separated fields inside
 * Base64, which parseTree unpacks through base64Decode.
 */
#include "transfer/script.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "text/shell_quote.hpp"
#include "text/trim.hpp"

namespace corvane::transfer {
namespace {

using text::shellQuoteAlways;

// Keeps only the low twelve bits (permissions plus setuid, setgid and sticky), so 0100755 formats
// as "755".
std::string octal(unsigned mode) { return fmt::format("{:o}", mode & 07777); }

template <class T>
std::optional<T> parseNumber(std::string_view s, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one piece: "" gives {""}, and a trailing separator gives a trailing empty
// piece, so "a\nb\n" gives {"a", "b", ""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string sandboxPath(std::string_view path) {
  if (!path.empty() && path.front() == '-') return "./" + std::string(path);
  return std::string(path);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string parentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // "a" gives "."; "/a" finds the slash at 0 and gives "/"; "x/y/" gives "x".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string tempBeside(std::string_view path, std::string_view tag) {
  // For "dir/f.txt" and tag "up" this gives "dir/.f.txt.corvane-up".
  return joinPath(parentDir(path), fmt::format(".{}.corvane-{}", baseName(path), tag));
}

std::string checkTools(std::span<const std::string_view> tools) {
  std::string words;
  for (auto t : tools) words += fmt::format(" {}", shellQuoteAlways(t));
  // The variable is cleared first and the loop breaks at the first absent tool. The final `false`
  // makes the whole line fail, so a step joined by && does not run. Doubled braces are literal
  // braces for fmt.
  return fmt::format(
      "__corvane_missing=; for t in{}; do command -v \"$t\" >/dev/null 2>&1 || "
      "{{ __corvane_missing=$t; break; }}; done; if [ -n \"$__corvane_missing\" ]; then "
      "printf 'missing-tool %s\\n' \"$__corvane_missing\"; false; fi",
      words);
}

std::optional<std::string> missingTool(std::string_view output) {
  constexpr std::string_view kMark = "missing-tool ";
  auto at = output.find(kMark);
  // Found anywhere in the output; the name runs to the end of that line, or to the end of the
  // output if no newline follows.
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = output.substr(at + kMark.size());
  return std::string(rest.substr(0, rest.find('\n')));
}

std::string probeKinds(std::span<const std::string> paths) {
  // The directory test comes first, so a link to a directory counts as one. -L catches a dangling
  // link as "file". For a missing path the parent is the text before its last "/", "." with no
  // slash, and "/" for a name such as "/x".
  std::string s =
      "__corvane_kind() { if [ -d \"$1\" ]; then echo dir; elif [ -e \"$1\" ] || [ -L \"$1\" ]; "
      "then echo file; else case $1 in */*) d=${1%/*};; *) d=.;; esac; [ -z \"$d\" ] && d=/; "
      "if [ -d \"$d\" ]; then echo absent; else echo noparent; fi; fi; }";
  for (const auto& p : paths) s += "; __corvane_kind " + shellQuoteAlways(sandboxPath(p));
  return s;
}

Result<std::vector<Kind>> parseKinds(std::string_view output, std::size_t count) {
  std::vector<Kind> kinds;
  // Lines that are not one of the four words are skipped. Only a wrong count is an error, and that
  // error carries the raw output.
  for (auto line : split(text::trimSpace(output), '\n')) {
    if (line == "dir") {
      kinds.push_back(Kind::directory);
    } else if (line == "file") {
      kinds.push_back(Kind::file);
    } else if (line == "absent") {
      kinds.push_back(Kind::absent);
    } else if (line == "noparent") {
      kinds.push_back(Kind::no_parent);
    }
  }
  if (kinds.size() != count) return errorf("unexpected answer from the sandbox: {}", output);
  return kinds;
}

std::string probeSource(std::string_view path) {
  const auto p = shellQuoteAlways(sandboxPath(path));
  // stat -L follows links. Directories print a fixed size of 0 so both answers split into three
  // words. A dangling link fails -d, -f and -e and so reports "absent".
  return fmt::format(
      "if [ -d {0} ]; then stat -L -c 'dir 0 %a' -- {0}; "
      "elif [ -f {0} ]; then stat -L -c 'file %s %a' -- {0}; "
      "elif [ -e {0} ]; then echo other; else echo absent; fi",
      p);
}

Result<Source> parseSource(std::string_view output) {
  auto line = text::trimSpace(output);
  if (line == "other") return Source{Source::Type::other};
  if (line == "absent") return Source{Source::Type::absent};
  auto words = split(line, ' ');
  if (words.size() == 3 && (words[0] == "file" || words[0] == "dir")) {
    auto size = parseNumber<std::uint64_t>(words[1]);
    // Size is decimal but mode is octal, so "755" becomes 0755 (493).
    auto mode = parseNumber<unsigned>(words[2], 8);
    const auto type = words[0] == "file" ? Source::Type::file : Source::Type::directory;
    if (size && mode) return Source{type, *size, *mode};
  }
  return errorf("unexpected answer from the sandbox: {}", output);
}

std::string createEmpty(std::string_view tmp) {
  // set -C makes the redirection fail if the name already exists, so a leftover temporary or any
  // other file is never truncated. The subshell keeps noclobber from reaching later commands.
  return fmt::format("(set -C; : > {}) 2>&1", shellQuoteAlways(sandboxPath(tmp)));
}

std::string appendChunk(std::string_view tmp, std::string_view base64) {
  // The quoted delimiter stops the shell from expanding anything in the body. Underscores are
  // outside the Base64 alphabet, so a chunk line can never equal the delimiter.
  return fmt::format("base64 -d >> {} 2>&1 <<'__corvane_chunk'\n{}\n__corvane_chunk",
                     shellQuoteAlways(sandboxPath(tmp)), base64);
}

std::string appendStaged(std::string_view staging, std::string_view tmp) {
  return fmt::format("base64 -d < {} >> {} 2>&1", shellQuoteAlways(sandboxPath(staging)),
                     shellQuoteAlways(sandboxPath(tmp)));
}

std::string probeStaging(std::string_view staging) {
  return fmt::format("if [ -f {} ]; then echo staged; fi", shellQuoteAlways(sandboxPath(staging)));
}

bool stagingWorks(std::string_view probe_output) {
  for (auto line : split(probe_output, '\n')) {
    // Any line that trims to "staged" counts, and other text on other lines is ignored.
    if (text::trimSpace(line) == "staged") return true;
  }
  return false;
}

std::string sha256Of(std::string_view path) {
  // Reading from stdin makes sha256sum print "-" instead of the file name, so the answer's shape
  // does not depend on what the path contains.
  return fmt::format("sha256sum < {} 2>&1", shellQuoteAlways(sandboxPath(path)));
}

std::string finish(std::string_view tmp, unsigned mode, std::string_view dest) {
  const auto t = shellQuoteAlways(sandboxPath(tmp));
  // The mode is set before the rename, so `dest` never appears with the wrong mode. && leaves the
  // temporary in place if chmod fails. -T makes `dest` the exact new name, never a directory to
  // move into.
  return fmt::format("chmod {} -- {} 2>&1 && mv -fT -- {} {} 2>&1", octal(mode), t, t,
                     shellQuoteAlways(sandboxPath(dest)));
}

std::string removeAll(std::string_view path) {
  return fmt::format("rm -rf -- {} 2>&1", shellQuoteAlways(sandboxPath(path)));
}

std::string makeDirs(std::span<const std::string> dirs) {
  std::string s = "mkdir -p --";
  for (const auto& d : dirs) s += " " + shellQuoteAlways(sandboxPath(d));
  return s + " 2>&1";
}

std::string makeLink(std::string_view target, std::string_view path) {
  // The target is only stored as link text, not opened, so it gets quoting but not the "./"
  // prefix.
  return fmt::format("ln -s -- {} {} 2>&1", shellQuoteAlways(target),
                     shellQuoteAlways(sandboxPath(path)));
}

std::string setMode(std::string_view path, unsigned mode) {
  return fmt::format("chmod {} -- {} 2>&1", octal(mode), shellQuoteAlways(sandboxPath(path)));
}

std::string renameOnto(std::string_view from, std::string_view to) {
  // Unlike finish, there is no -f here.
  return fmt::format("mv -T -- {} {} 2>&1", shellQuoteAlways(sandboxPath(from)),
                     shellQuoteAlways(sandboxPath(to)));
}

std::string readChunk(std::string_view path, std::uint64_t n) {
  // skip counts in blocks of bs, so chunk n starts at byte n * kChunkSize. For example, n = 2
  // reads from 2 MiB to 3 MiB, and the last chunk may be shorter. -w0 keeps the Base64 on one
  // line.
  return fmt::format("dd if={} bs={} skip={} count=1 status=none | base64 -w0",
                     shellQuoteAlways(sandboxPath(path)), kChunkSize, n);
}

Result<std::string> parseDigest(std::string_view output) {
  auto line = text::trimSpace(output);
  // The first word of the trimmed output must be 64 lowercase hex digits. Otherwise the whole line
  // becomes the error, which under 2>&1 is sha256sum's own message.
  auto hex = line.substr(0, line.find(' '));
  const bool ok = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) return errorf("{}", line);
  return okText(std::string(hex));
}

std::string listTree(std::string_view root) {
  // Each entry is five NUL-terminated fields: %y type letter, %m octal permissions, %s size, %P
  // path below the root, and %l link target (empty for non-links). NULs let names with spaces or
  // newlines pass, and Base64 carries the NULs through text output.
  return fmt::format("find {} -mindepth 1 -printf '%y\\0%m\\0%s\\0%P\\0%l\\0' | base64 -w0",
                     shellQuoteAlways(sandboxPath(root)));
}

Result<std::vector<Entry>> parseTree(std::string_view base64_output) {
  auto raw = base64Decode(base64_output);
  if (!raw) return raw.error();
  std::vector<Entry> entries;
  std::string_view rest = *raw;
  auto field = [&rest]() -> std::optional<std::string_view> {
    auto at = rest.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    auto f = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return f;
  };
  while (!rest.empty()) {
    // A failed field() leaves `rest` unchanged, so every later call fails too. A missing earlier
    // field therefore also leaves `target` empty, and checking `target` covers all five.
    auto type = field(), mode = field(), size = field(), path = field(), target = field();
    if (!target) return errorf("unexpected tree listing from the sandbox");
    Entry e{Entry::Type::other, 0, 0, {}, {}};
    // Type letters other than d, f and l, such as p for a FIFO, stay `other`.
    if (*type == "d") e.type = Entry::Type::directory;
    if (*type == "f") e.type = Entry::Type::file;
    if (*type == "l") e.type = Entry::Type::link;
    auto m = parseNumber<unsigned>(*mode, 8);
    auto s = parseNumber<std::uint64_t>(*size);
    if (!m || !s || path->empty()) return errorf("unexpected tree listing from the sandbox");
    e.mode = *m;
    e.size = *s;
    e.path = std::string(*path);
    e.target = std::string(*target);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Rounds up: 0 bytes gives 0 chunks, 1 byte gives 1, and 1 MiB + 1 gives 2.
std::uint64_t chunkCount(std::uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

std::string base64Encode(std::string_view bytes) {
  // Four output characters per three input bytes, rounded up. The resize keeps the length
  // EVP_EncodeBlock returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  text = text::trimSpace(text);
  if (text.size() % 4 != 0) return errorf("malformed Base64 from the sandbox");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return errorf("malformed Base64 from the sandbox");
  // The block decoder counts the padding as bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "TWE=" decodes to n = 3 with one pad, leaving the two bytes "Ma". Empty text gives an empty
  // result.
  out.resize(static_cast<std::size_t>(n) - pad);
  return okText(std::move(out));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The context is made and initialised once. hex() finalises it, so each object gives one digest.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  std::string out;
  // Two lowercase hex digits per byte give 64 characters, the same form parseDigest accepts, so
  // local and sandbox digests compare as plain strings.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  // Divides until the value is below 1024 or the units run out: 1536 gives "1.5 KiB", and 5 PiB
  // shows as "5120.0 TiB".
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string progressLine(std::uint64_t done, std::uint64_t total, double seconds,
                         std::size_t width) {
  // Clamping to 1 keeps `filled` at or below `width`, so the dot count cannot underflow when
  // `done` exceeds `total`.
  const double frac =
      total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  const auto filled = static_cast<std::size_t>(frac * static_cast<double>(width));
  std::string bar(filled, '#');
  bar.append(width - filled, '.');
  std::string line = fmt::format("{} / {}  [{}]", sizeText(done), sizeText(total), bar);
  if (seconds > 0 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    line += fmt::format("  {}/s", sizeText(static_cast<std::uint64_t>(rate)));
    // Rate and time left appear only once time and bytes exist. With 12 MiB of 256 MiB done in 2
    // s, the rate is 6 MiB/s and 244 MiB remain, giving 40 s, shown as "0:40 left". Minutes are
    // not capped, so two hours reads "120:00".
    const auto left =
        static_cast<std::uint64_t>(static_cast<double>(total - std::min(done, total)) / rate);
    line += fmt::format("  {}:{:02} left", left / 60, left % 60);
  }
  return line;
}

}  // namespace corvane::transfer
