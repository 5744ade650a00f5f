// `corvane deploy`: asks the provisioner to deploy a sandbox's app, from the terminal.

#include <cstdio>
#include <string>

#include "cli/commands.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/oneshot.hpp"
#include "platform/client.hpp"

namespace corvane::cli {

int cmdDeploy(Args args) {
  std::string sandbox, cluster;
  FlagSet flags(command("deploy"));
  flags.stringVar(&sandbox, "sandbox", "", "sandbox id to deploy (required)");
  flags.stringVar(&cluster, "cluster", "",
                  "target cluster (defaults to current cluster from config)");
  if (!flags.parse(args)) return 2;
  if (sandbox.empty()) {
    die("{} --sandbox <id> [--cluster NAME]", command("deploy"));
    return 1;
  }
  // Without a cluster the provisioner deploys where it decides.
  const platform::DeployRequest body{cluster};
  // Printed before the tunnel opens, so it shows whatever happens next.
  std::string line = command("deploy") + ": sandbox=" + sandbox + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return callProvisioner([sandbox, body](const platform::Client& c) {
    return c.RequestDeploy(nullptr, sandbox, body);
  });
}

}  // namespace corvane::cli
