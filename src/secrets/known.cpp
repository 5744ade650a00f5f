/*
 * Keeps a Matcher current: current() takes the mutex and stamps the watched paths, the key file
 * and the fingerprint file. It rebuilds through load() only when no matcher exists or the stamp
 * differs. load() fingerprints the plaintext values under one key, kept for the object's life once
 * set, and adds the stored fingerprints. countTooShort counts short values without touching the
 * key.
 */
#include "secrets/known.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "fs/fs.hpp"

namespace corvane::secrets {
namespace {

void stampOne(const std::string& path, int depth, std::string& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path still adds a marker, so its appearing later changes the stamp.
    out += "-;";
    return;
  }
  out += fmt::format("{}:{}:{}:{}.{};", static_cast<unsigned>(st.st_mode),
                     static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino),
                     static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  // Recursion stops at depth zero, so stampOf, starting at 2, covers each path, its entries and
  // their entries.
  if (!S_ISDIR(st.st_mode) || depth == 0) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry's name precedes its stamp, so renaming an entry changes the string.
    out += name;
    out += '=';
    stampOne(fs::joinPath({path, name}), depth - 1, out);
  }
  ::closedir(d);
}

}  // namespace

std::string stampOf(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) stampOne(p, 2, out);
  return out;
}

KnownSecrets::KnownSecrets(std::string config_dir, std::vector<std::string> watched,
                           PlainSource plain)
    : paths_(StorePaths::in(config_dir)), watched_(std::move(watched)), plain_(std::move(plain)) {
  // The key and fingerprint files are watched as well, so staging a value makes the next current()
  // rebuild.
  watched_.push_back(paths_.key);
  watched_.push_back(paths_.fingerprints);
}

std::shared_ptr<const Matcher> KnownSecrets::current() {
  std::lock_guard lock(mutex_);
  std::string stamp = stampOf(watched_);
  if (matcher_ && stamp == stamp_) return matcher_;
  stamp_ = std::move(stamp);
  matcher_ = load();
  return matcher_;
}

std::shared_ptr<const Matcher> KnownSecrets::load() {
  if (!key_) {
    // The key that staged values were fingerprinted with; made now if nothing was staged yet,
    // so the plaintext values can be matched the same way.
    if (auto key = loadKey(paths_.key, true)) {
      key_ = *key;
    } else if (auto fresh = newKey()) {
      key_ = *fresh;  // the directory is not writable: plaintext values are still masked
    } else {
      key_ = Key{};
    }
  }
  const Keys keys(*key_);
  std::vector<Known> known;
  for (auto& p : plain_()) known.push_back(fingerprint(keys, std::move(p.name), p.value));
  if (auto fps = loadFingerprints(paths_.fingerprints)) {
    for (auto& k : fps->known) known.push_back(std::move(k));
  }
  return Matcher::build(keys, std::move(known));
}

std::size_t KnownSecrets::countTooShort(const StorePaths& paths, const std::vector<Plain>& plain) {
  std::size_t n = 0;
  for (const auto& p : plain) n += p.value.size() < kMinMasked ? 1 : 0;
  if (auto fps = loadFingerprints(paths.fingerprints)) {
    for (const auto& k : fps->known) n += k.too_short ? 1 : 0;
  }
  return n;
}

}  // namespace corvane::secrets
