/*
 * Stores secret fingerprints on disk. loadKey reads the hex key file or, when it is missing,
 * writes a new key to a per-process temporary file and hard-links it into place; remember then
 * fingerprints a value with that key and appends the record as one JSON line. loadFingerprints
 * reads the whole file back, decoding each complete line with decodeRecord and counting the rest
 * as damaged. encodeRecord and decodeRecord carry the name, the too-short flag and each form's
 * length, anchors and hex MAC.
 */
#include "secrets/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>

#include "fs/fs.hpp"
#include "json/write.hpp"

namespace corvane::secrets {
namespace {

namespace bj = boost::json;

// Room for thousands of staged values; the file is read whole by `stdio` on each change.
constexpr std::size_t kMaxFingerprintFile = std::size_t{16} << 20;

// True only for a not-found error, which loadKey and loadFingerprints treat as an absent file
// rather than a failure.
bool missing(const Error& e) {
  return e.is(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
}

// Two lowercase digits per byte, high nibble first: {0xAB, 0x05} gives "ab05".
std::string hex(const unsigned char* p, std::size_t n) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Accepts exactly 2*N hex digits in either case, and each pair must parse whole, so a pair such as
// "g1" or "a " fails; out may be partly filled when false comes back.
template <std::size_t N>
bool unhex(std::string_view text, std::array<unsigned char, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + 2 * i + 2) return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Retries after EINTR and after short writes until every byte is out; a write returning 0 is
// reported as EIO, so the loop cannot spin.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fs::osError("write", path, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

StorePaths StorePaths::in(std::string_view config_dir) {
  return StorePaths{fs::joinPath({config_dir, "fingerprints.key"}),
                    fs::joinPath({config_dir, "fingerprints.jsonl"})};
}

// At most two rounds: read the key, or, if it is missing and create is set, make one and link it.
// Losing the link race (EEXIST) sends the next round back to read the winner's file.
Result<Key> loadKey(const std::string& path, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = fs::readOwnFile(path, fs::FinalLink::refuse);
    if (text) {
      Key key{};
      std::string_view digits(*text);
      // Trailing line feeds and carriage returns are dropped, so a key ending in "\n" or "\r\n"
      // still decodes.
      while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) {
        digits.remove_suffix(1);
      }
      if (!unhex(digits, key)) return errorf("read {}: not a fingerprint key", path);
      return key;
    }
    if (!missing(text.error()) || !create) {
      return text.error();
    }
    auto key = newKey();
    if (!key) return key.error();
    if (auto r = fs::mkdirAll(fs::dirName(path), 0700); !r) return r.error();
    // Written aside and linked into place: link fails if another command made one first, and
    // then both use that one.
    const std::string aside = fmt::format("{}.{}.tmp", path, ::getpid());
    const int fd =
        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fs::osError("open", aside, errno);
    auto wrote = writeAll(fd, hex(key->data(), key->size()) + "\n", aside);
    // Synced before linking, so the key's bytes reach the disk before its final name appears.
    if (wrote && ::fsync(fd) != 0) wrote = fs::osError("sync", aside, errno);
    ::close(fd);
    const int linked = wrote ? ::link(aside.c_str(), path.c_str()) : -1;
    // errno is saved before unlink can overwrite it; the temporary name is removed whether or not
    // the link succeeded.
    const int link_errno = errno;
    ::unlink(aside.c_str());
    if (!wrote) return wrote.error();
    if (linked == 0) return *key;
    if (link_errno != EEXIST) return fs::osError("link", path, link_errno);
  }
  return errorf("read {}: the fingerprint key keeps changing", path);
}

std::string encodeRecord(const Known& k) {
  std::string line = R"({"name":)";
  json::appendString(line, k.name);
  if (k.too_short) {
    line += R"(,"short":true})";
    return line + "\n";
  }
  line += R"(,"forms":[)";
  for (std::size_t i = 0; i < k.forms.size(); ++i) {
    const auto& f = k.forms[i];
    if (i > 0) line += ',';
    // Doubled braces are literal braces in fmt.
    line += fmt::format(R"({{"length":{},"anchors":[{},{},{}],"mac":"{}"}})", f.length,
                        f.anchors[0], f.anchors[1], f.anchors[2], hex(f.mac.data(), f.mac.size()));
  }
  line += "]}\n";
  return line;
}

Result<Known> decodeRecord(std::string_view line) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(line, ec);
  const auto damaged = [] { return Error("damaged fingerprint record"); };
  if (ec || !v.is_object()) return damaged();
  const auto& o = v.get_object();
  const auto* name = o.if_contains("name");
  if (!name || !name->is_string()) return damaged();
  Known k{std::string(name->get_string()), false, {}};
  // A "short" that is not the boolean true is ignored, and the record must then have forms.
  if (const auto* s = o.if_contains("short"); s && s->is_bool() && s->get_bool()) {
    k.too_short = true;
    return k;
  }
  const auto* forms = o.if_contains("forms");
  if (!forms || !forms->is_array()) return damaged();
  for (const auto& fv : forms->get_array()) {
    if (!fv.is_object()) return damaged();
    const auto& fo = fv.get_object();
    const auto* length = fo.if_contains("length");
    const auto* anchors = fo.if_contains("anchors");
    const auto* mac = fo.if_contains("mac");
    if (!length || !anchors || !mac || !anchors->is_array() || !mac->is_string()) return damaged();
    Fingerprint f;
    // A count past int64 (parsed as uint64) is damaged too, and to_number would throw on it.
    if (!length->is_int64()) return damaged();
    const auto len = length->get_int64();
    // Only lengths from kMinMasked up to 1<<20 (1,048,576) are accepted.
    if (len < static_cast<std::int64_t>(kMinMasked) || len > (1 << 20)) return damaged();
    f.length = static_cast<std::uint32_t>(len);
    const auto& a = anchors->get_array();
    // Exactly kStride anchors, each within 0..0xffffffff, so the uint32 cast below is exact.
    if (a.size() != kStride) return damaged();
    for (std::size_t j = 0; j < kStride; ++j) {
      if (!a[j].is_int64()) return damaged();
      const auto t = a[j].get_int64();
      if (t < 0 || t > 0xffffffffLL) return damaged();
      f.anchors[j] = static_cast<std::uint32_t>(t);
    }
    // The MAC must be exactly twice its byte size in hex digits.
    if (!unhex(std::string_view(mac->get_string()), f.mac)) return damaged();
    k.forms.push_back(f);
  }
  return k;
}

Result<void> remember(const StorePaths& paths, std::string_view name, std::string_view value) {
  auto key = loadKey(paths.key, true);
  if (!key) return key.error();
  // The value is used only to build the record in memory; only the encoded line reaches the file.
  const std::string line = encodeRecord(fingerprint(Keys(*key), std::string(name), value));
  const int fd = ::open(paths.fingerprints.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fs::osError("open", paths.fingerprints, errno);
  // One write for the line: appends from other commands land before or after it, not inside.
  auto wrote = writeAll(fd, line, paths.fingerprints);
  // A close failure is reported only if the write succeeded, so the first error is kept.
  if (::close(fd) != 0 && wrote) wrote = fs::osError("close", paths.fingerprints, errno);
  return wrote;
}

Result<Fingerprints> loadFingerprints(const std::string& path) {
  auto text = fs::readOwnFile(path, fs::FinalLink::refuse, kMaxFingerprintFile);
  if (!text) {
    // A missing file yields an empty set; any other read error is returned.
    if (missing(text.error())) return Fingerprints{};
    return text.error();
  }
  Fingerprints out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Blank lines are skipped without counting as damaged.
    if (line.empty()) continue;
    // A line without its line feed is one still being written, or cut short: skipped.
    if (nl == std::string_view::npos) {
      ++out.damaged;
      continue;
    }
    if (auto k = decodeRecord(line)) {
      out.known.push_back(std::move(*k));
    } else {
      ++out.damaged;
    }
  }
  return out;
}

}  // namespace corvane::secrets
