#include <fmt/format.h>

#include <cstdio>

#include "cli/binds.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/names.hpp"
#include "http/url.hpp"
#include "secrets/known.hpp"
#include "text/escape.hpp"

namespace corvane::cli {

// `status`: the essentials of the configuration. Any further words are ignored.
int cmdStatus(Args) {
  auto [cfg, path] = LoadConfig();
  if (!cfg) {
    die("load config: {} ({}; tried {})", cfg.error(), runInitFirst(), path);
    return 1;
  }
  fmt::print(stdout, "config:   {}\n", path);
  // The device id, broker URL and cluster came from the platform: shown, never acted on.
  const auto shown = [](std::string_view s) {
    return text::escapeControls(s, text::LineBreaks::escape);
  };
  fmt::print(stdout, "device:   {}\n", shown(cfg->DeviceID));
  fmt::print(stdout, "broker:   {}\n",
             emptyAs(shown(http::redactUrl(cfg->BrokerURL)),
                     fmt::format("(not set; run `{}` to set it)", command("init"))));
  fmt::print(stdout, "cluster:  {}\n",
             emptyAs(shown(cfg->Cluster),
                     fmt::format("(not set; run `{}`)", command("cluster use <name>"))));
  // Said only when it matters: such values reach the AI client unmasked.
  const std::size_t short_values =
      secrets::KnownSecrets::countTooShort(secrets::StorePaths::in(configDir()), storedValues());
  if (short_values > 0) {
    fmt::print(stdout, "secrets:  {} known {} too short to mask (under {} bytes)\n", short_values,
               short_values == 1 ? "value" : "values", secrets::kMinMasked);
  }
  return 0;
}

}  // namespace corvane::cli
