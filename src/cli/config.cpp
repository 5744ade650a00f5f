#include "cli/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cli/die.hpp"
#include "fs/fs.hpp"
#include "http/url.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"

namespace corvane::cli {

std::string ConfigPath() {
  if (const char* p = std::getenv("CORVANE_CONFIG"); p != nullptr && *p != '\0') return p;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::joinPath({home, ".corvane", "corvane.json"});
  }
  return ".corvane.json";
}

std::string configDir() { return fs::dirName(ConfigPath()); }

LoadedConfig LoadConfig() {
  LoadedConfig out{Config{}, ConfigPath()};
  // The file says which broker to dial with the device key: only the user's own file counts,
  // and whatever sits at the path (a pipe, /dev/zero) neither blocks nor fills memory.
  auto bytes = fs::readOwnFile(out.path, fs::FinalLink::followOwn);
  if (!bytes) {
    out.config = bytes.error();
    return out;
  }
  auto cfg = json::unmarshal<Config>(*bytes);
  if (!cfg) {
    out.config = wrapf(cfg.error(), "parse {}", out.path);
    return out;
  }
  out.config = std::move(*cfg);
  return out;
}

Result<void> Config::Save() const {
  // The cluster and the broker URL come from the platform (the cluster list, the enrollment
  // answer) and several commands print them: one that holds a terminal control is never kept.
  if (text::escapeControls(Cluster, text::LineBreaks::escape) != Cluster) {
    return errorf("cluster {} holds control characters; nothing was saved", text::quote(Cluster));
  }
  if (text::escapeControls(BrokerURL, text::LineBreaks::escape) != BrokerURL) {
    return errorf("broker_url {} holds control characters; nothing was saved",
                  text::quote(http::redactUrl(BrokerURL)));
  }
  const std::string path = ConfigPath();
  const std::string dir = fs::dirName(path);
  if (auto r = fs::mkdirAll(dir, 0700); !r) return wrapf(r.error(), "mkdir {}", dir);
  // The credential files live here too.
  warnIfOpenToOthers("configuration directory", dir, 0700);
  // Every field is text, so encoding cannot fail; there is no "marshal" error path.
  std::string bytes = json::marshalIndent(*this);
  bytes += '\n';
  auto w = fs::writeFileAtomic(path, bytes);
  if (!w) {
    if (w.error().step == fs::WriteStep::write) {
      return wrapf(w.error().error, "write {}.tmp", path);
    }
    return w.error().error.wrap("rename");
  }
  return {};
}

void warnIfOpenToOthers(std::string_view what, const std::string& path, unsigned wanted_mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  dieMessage(
      fmt::format("warning: {} {} is accessible to other users (mode {:04o}); it should be {:04o}",
                  what, path, st.st_mode & 07777, wanted_mode));
}

std::string emptyAs(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

}  // namespace corvane::cli
