// `corvane init`: enrolls this laptop as a device. A fresh P-256 key signs a certificate
// request that goes to the control plane with a one-time token; the certificate, the key and
// the platform CA then land beside the configuration file, which is rewritten to point at them.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/block_on.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/device_name.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/prompt.hpp"
#include "fs/fs.hpp"
#include "http/direct_transport.hpp"
#include "http/url.hpp"
#include "platform/client.hpp"
#include "text/escape.hpp"
#include "text/trim.hpp"
#include "tls/device_key.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view kExampleAppURL = "https://app.corvane.dev";

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

struct Credential {
  std::string path;
  std::string_view bytes;
  std::string_view failure;  // the message's context when this file cannot be written
};

// The three files are replaced as a set: all of them are written to temporary files first and
// only then renamed into place, so a failure while writing cannot leave a new certificate
// beside an old key it does not match.
Result<void> writeCredentials(const std::vector<Credential>& files, std::string_view& failed) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto r = fs::stageSecret(files[i].path, files[i].bytes); !r) {
      for (std::size_t j = 0; j < i; ++j) fs::discardStaged(files[j].path);
      failed = files[i].failure;
      return r;
    }
  }
  for (const auto& f : files) {
    if (auto r = fs::commitStaged(f.path); !r) {
      failed = f.failure;
      return r;
    }
  }
  return {};
}

// Everything init must be able to write is tried before the control plane sees the token,
// which it accepts only once: the directory, the configuration file beside it, and each
// credential's staging name (left there empty, so no one else can take it meanwhile). Unless
// the enrollment goes through, what was made for it is taken away again.
class Destinations {
 public:
  Destinations(std::string dir, std::string config_path, std::vector<Credential> files)
      : dir_(std::move(dir)), config_path_(std::move(config_path)), files_(std::move(files)) {}
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;
  ~Destinations() {
    if (kept_) return;
    for (std::size_t i = 0; i < staged_; ++i) fs::discardStaged(files_[i].path);
    fs::removeDirs(made_);
  }

  // Prints the failure as the later write would have and returns false.
  bool prepare() {
    auto made = fs::mkdirAllReporting(dir_, 0700);
    if (!made) {
      die("mkdir {}: {}", dir_, made.error());
      return false;
    }
    made_ = std::move(*made);
    if (auto r = fs::checkReplaceable(config_path_); !r) {
      die("save config: {}", r.error());
      return false;
    }
    for (const auto& f : files_) {
      auto r = fs::checkReplaceable(f.path);
      if (r) {
        r = fs::stageSecret(f.path, "");
        if (r) ++staged_;
      }
      if (!r) {
        die("{}: {}", f.failure, r.error());
        return false;
      }
    }
    return true;
  }
  void keep() { kept_ = true; }

 private:
  std::string dir_;
  std::string config_path_;
  std::vector<Credential> files_;
  std::vector<std::string> made_;
  std::size_t staged_ = 0;
  bool kept_ = false;
};

}  // namespace

int cmdInit(Args args) {
  std::string app_url, token, name;
  FlagSet flags(fmt::format("{} init", kInstalledName));
  flags.stringVar(&app_url, "app-url", "",
                  fmt::format("control-plane URL (e.g. {})", kExampleAppURL));
  flags.stringVar(&token, "token", "", "enrollment token (else prompted)");
  flags.stringVar(&name, "name", "", "device name (else inferred from hostname)");
  if (!flags.parse(args)) return 2;

  if (app_url.empty()) {
    if (const char* env = std::getenv("CORVANE_APP_URL")) app_url = env;
  }
  if (app_url.empty()) {
    app_url = prompt(fmt::format("{} app URL (e.g. {}): ", kInstalledName, kExampleAppURL));
  }
  if (app_url.empty()) {
    die("{} app URL is required (--app-url or CORVANE_APP_URL)", kInstalledName);
    return 1;
  }
  // Read hidden on a terminal: a token on the screen ends up in scrollback and screenshots.
  if (token.empty()) token = promptSecret("enrollment token: ");
  if (token.empty()) {
    die("enrollment token is required (--token or paste at prompt)");
    return 1;
  }
  const std::string base_url(text::trimTrailing(app_url, '/'));
  if (name.empty()) name = defaultDeviceName();

  auto key = tls::generateDeviceKey();
  if (!key) {
    die("generate keypair: {}", key.error());
    return 1;
  }
  // The key stays in memory until the control plane has accepted the request.
  auto key_pem = tls::encodePrivateKey(*key);
  if (!key_pem) {
    die("encode key: {}", key_pem.error());
    return 1;
  }
  auto csr = tls::buildCSR(*key, "device-" + name);
  if (!csr) {
    die("build CSR: {}", csr.error());
    return 1;
  }
  const std::string dir = configDir();
  const std::string cert_path = fs::joinPath({dir, "device.crt"});
  const std::string key_path = fs::joinPath({dir, "device.key"});
  const std::string ca_path = fs::joinPath({dir, "ca.crt"});
  Destinations destinations(
      dir, ConfigPath(),
      {{cert_path, "", "write cert"}, {key_path, "", "write key"}, {ca_path, "", "write CA"}});
  if (!destinations.prepare()) return 1;

  // Straight to the control plane: the system's trust store for https, no client certificate.
  const auto control_plane = platform::NewClient(
      base_url, "", std::make_shared<http::Client>(std::make_shared<http::DirectTransport>()));
  auto enrolled = blockOn(control_plane->Enroll(nullptr, token, *csr));
  if (!enrolled) {
    die("enroll: {}", enrolled.error());
    return 1;
  }
  if (enrolled->DeviceCertPEM.empty() || enrolled->CACertPEM.empty()) {
    die("enroll response missing cert or ca");
    return 1;
  }

  destinations.keep();
  std::string_view failed;
  if (auto r = writeCredentials({{cert_path, enrolled->DeviceCertPEM, "write cert"},
                                 {key_path, *key_pem, "write key"},
                                 {ca_path, enrolled->CACertPEM, "write CA"}},
                                failed);
      !r) {
    die("{}: {}", failed, r.error());
    return 1;
  }

  // Only the cluster choice survives a new enrollment; an unreadable old file counts as none.
  std::string kept_cluster;
  if (auto old = LoadConfig(); old.config) kept_cluster = old.config->Cluster;

  Config cfg;
  cfg.AppURL = base_url;
  cfg.BrokerURL = enrolled->BridgeURL;
  cfg.DeviceID = name;
  cfg.Cluster = kept_cluster;
  cfg.DeviceCertPath = cert_path;
  cfg.DeviceKeyPath = key_path;
  cfg.CACertPath = ca_path;
  if (auto r = cfg.Save(); !r) {
    die("save config: {}", r.error());
    return 1;
  }

  std::string summary = fmt::format("{} config written to {}\n", kInstalledName, ConfigPath());
  summary += fmt::format("  app:     {}\n", http::redactUrl(cfg.AppURL));
  // The bridge URL and the expiry are the control plane's words.
  summary += fmt::format("  bridge:  {}\n", text::escapeControls(http::redactUrl(cfg.BrokerURL),
                                                                 text::LineBreaks::escape));
  summary += fmt::format("  device:  {}\n", cfg.DeviceID);
  summary += fmt::format("  cert:    {} (valid until {})\n", cert_path,
                         text::escapeControls(enrolled->ExpiresAt, text::LineBreaks::escape));
  if (!kept_cluster.empty()) {
    summary += fmt::format("  cluster: {}\n", kept_cluster);
  } else {
    summary +=
        "\nNext: run `corvane cluster` to pick a target cluster, then point your AI client at "
        "`corvane stdio`.\n";
  }
  out(summary);
  return 0;
}

}  // namespace corvane::cli
