// Fuzz target: any bytes as the configuration file or as a stored binding file. The first
// byte picks which; the rest is the file.
// Configuration: read by LoadConfig from a real file; a refusal names the file ("parse
// <path>: ..."); a configuration that reads is saved and reads back the same, unless its
// cluster or broker URL holds a terminal control, which Save refuses.
// Stored binding: read as the store reads it; one that reads is written as the store writes it
// (indented, newline-terminated) and reads back the same.
// Properties: nothing crashes or leaks; the above hold.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/binds.hpp"
#include "cli/config.hpp"
#include "fs/fs.hpp"
#include "fuzz.hpp"
#include "json/json.hpp"

namespace {

namespace cli = corvane::cli;
namespace json = corvane::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// A configuration directory of this process's own, named by CORVANE_CONFIG for every run and
// removed at exit.
std::string config_dir = "/tmp/corvane-fuzz-XXXXXX";

void removeConfigDir() {
  ::unlink((config_dir + "/corvane.json").c_str());
  ::unlink((config_dir + "/corvane.json.tmp").c_str());
  ::rmdir(config_dir.c_str());
}

const std::string& configPath() {
  static const std::string path = [] {
    check(::mkdtemp(config_dir.data()) != nullptr);
    std::atexit(removeConfigDir);
    std::string p = config_dir + "/corvane.json";
    ::setenv("CORVANE_CONFIG", p.c_str(), 1);
    return p;
  }();
  return path;
}

// The record as written after one trip: a byte that is not UTF-8 goes out as \ufffd and
// reads back as U+FFFD itself, which is then written as it is.
template <class T>
std::string normalised(const T& record) {
  auto again = json::unmarshal<T>(json::marshal(record));
  check(again.has_value());
  return json::marshal(*again);
}

void configFile(std::string_view bytes) {
  const std::string& path = configPath();
  check(corvane::fs::writeFile(path, bytes, 0600).has_value());
  auto loaded = cli::LoadConfig();
  check(loaded.path == path);
  if (!loaded.config) {
    check(loaded.config.error().message().rfind("parse " + path + ": ", 0) == 0);
    return;
  }
  const std::string want = normalised(*loaded.config);
  // A cluster or broker URL holding a terminal control is refused, and nothing is written.
  if (auto saved = loaded.config->Save(); !saved) {
    check(saved.error().message().ends_with(" holds control characters; nothing was saved"));
    check(corvane::fs::readOwnFile(path, corvane::fs::FinalLink::refuse).value() == bytes);
    return;
  }
  auto again = cli::LoadConfig();
  check(again.config.has_value() && json::marshal(*again.config) == want);
}

void bindFile(std::string_view bytes) {
  cli::StoredBind bind;
  if (auto r = json::unmarshal(bytes, bind); !r) {
    check(!r.error().message().empty());
    return;
  }
  const std::string want = normalised(bind);
  auto again = json::unmarshal<cli::StoredBind>(json::marshalIndent(bind) + "\n");
  check(again.has_value() && json::marshal(*again) == want);
}

}  // namespace

int corvane::fuzz::fuzzOneConfigFiles(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    configFile(file);
  } else {
    bindFile(file);
  }
  return 0;
}
