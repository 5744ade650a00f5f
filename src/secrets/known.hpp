#pragma once
// The secrets `stdio` knows, kept current while it runs: the values stored on this laptop in
// plaintext (handed in by the caller, which owns that store) and the fingerprints of the
// values staged from the terminal. current() looks at the files' stamps each time and builds
// a new matcher only when one changed, so a value staged while the server runs is masked from
// the next answer on.
//
//   KnownSecrets known(config_dir, {services_dir}, storedValues);
//   known.current()->maskJson(line);

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "secrets/matcher.hpp"
#include "secrets/store.hpp"

namespace corvane::secrets {

// A value stored in plaintext, and the name it is shown under.
struct Plain {
  std::string name;
  std::string value;
};
using PlainSource = std::function<std::vector<Plain>()>;

// A cheap summary of what is at some paths: each one's kind, size, inode and change time, and
// for a directory the same of each entry and of its subdirectories' entries, so that a file
// written by rename below it changes the stamp.
std::string stampOf(const std::vector<std::string>& paths);

class KnownSecrets {
 public:
  // `watched`: paths whose change means `plain` may say something new (the bindings store).
  KnownSecrets(std::string config_dir, std::vector<std::string> watched, PlainSource plain);

  // The matcher for what is known now. Safe from any thread.
  std::shared_ptr<const Matcher> current();

  // Known values too short to be masked, for `status`: counted without making a key.
  static std::size_t countTooShort(const StorePaths& paths, const std::vector<Plain>& plain);

 private:
  std::shared_ptr<const Matcher> load();

  StorePaths paths_;
  std::vector<std::string> watched_;
  PlainSource plain_;
  std::mutex mutex_;
  std::string stamp_;
  std::shared_ptr<const Matcher> matcher_;
  std::optional<Key> key_;
};

}  // namespace corvane::secrets
