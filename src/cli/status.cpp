#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"

namespace corvane::cli {

// `status`: the essentials of the configuration. Any further words are ignored.
int cmdStatus(Args) {
  auto [cfg, path] = LoadConfig();
  if (!cfg) {
    die("load config: {} (run `zeq init` first; tried {})", cfg.error(), path);
    return 1;
  }
  fmt::print(stdout, "config:   {}\n", path);
  fmt::print(stdout, "device:   {}\n", cfg->DeviceID);
  fmt::print(stdout, "broker:   {}\n",
             emptyAs(cfg->BrokerURL, "(not set; run `zeq init` to set it)"));
  fmt::print(stdout, "cluster:  {}\n",
             emptyAs(cfg->Cluster, "(not set; run `zeq cluster use <name>`)"));
  return 0;
}

}  // namespace corvane::cli
