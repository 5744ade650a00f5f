#pragma once
// The fingerprints of the values staged from the terminal (`env set`, one-shot `service
// bind`), kept beside the configuration so that `stdio` can mask them: the values themselves
// go to the sandbox and are never written here.
//
//   <config dir>/fingerprints.key    the key, 32 random bytes as hex, mode 0600, made once
//   <config dir>/fingerprints.jsonl  one JSON line per staged value, mode 0600, appended:
//       {"name":"DB_PASSWORD","forms":[{"length":12,"anchors":[1,2,3],"mac":"<hex>"},...]}
//       {"name":"PIN","short":true}
//
// Lines are appended with one write each (O_APPEND), so two commands staging at once never
// tear one; a damaged line is skipped when the file is read. The key is made by whichever
// command needs it first and linked into place, so two racing commands agree on one key.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "secrets/fingerprint.hpp"

namespace corvane::secrets {

struct StorePaths {
  std::string key;
  std::string fingerprints;
  static StorePaths in(std::string_view config_dir);
};

// The key at `path`; made (and the directory with mode 0700) when there is none yet and
// `create` is set. Errors name the path.
Result<Key> loadKey(const std::string& path, bool create);

// Records a value staged under `name`: its fingerprints, or a too-short entry.
Result<void> remember(const StorePaths& paths, std::string_view name, std::string_view value);

struct Fingerprints {
  std::vector<Known> known;
  std::size_t damaged = 0;  // lines skipped
};
// Every line of the file; none when there is no file.
Result<Fingerprints> loadFingerprints(const std::string& path);

// One record's line, and back; exposed for the tests.
std::string encodeRecord(const Known& k);
Result<Known> decodeRecord(std::string_view line);

}  // namespace corvane::secrets
