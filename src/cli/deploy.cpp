// `corvane deploy`: asks the provisioner to deploy a sandbox's app, from the terminal.

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "cli/broker.hpp"
#include "cli/commands.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "http/url.hpp"

namespace corvane::cli {

int cmdDeploy(Args args) {
  std::string sandbox, cluster;
  FlagSet flags("zeq deploy");
  flags.stringVar(&sandbox, "sandbox", "", "sandbox id to deploy (required)");
  flags.stringVar(&cluster, "cluster", "",
                  "target cluster (defaults to current cluster from config)");
  if (!flags.parse(args)) return 2;
  if (sandbox.empty()) {
    die("zeq deploy --sandbox <id> [--cluster NAME]");
    return 1;
  }
  boost::json::object body;
  if (!cluster.empty()) body["cluster"] = cluster;
  // Printed before the tunnel opens, so it shows whatever happens next.
  std::string line = "zeq deploy: sandbox=" + sandbox + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return callProvisioner("POST", "/api/sandboxes/" + http::pathEscape(sandbox) + "/deploy",
                         boost::json::value(std::move(body)));
}

}  // namespace corvane::cli
