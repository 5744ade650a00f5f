#pragma once
// The suites of the one-shot tunnel commands (`service`, `env`, `deploy`): the shared testbed
// fixture (cluster "dev", fresh device credentials per test) and the two set-ups they share.

#include <boost/json.hpp>
#include <string>

#include "e2e/run.hpp"
#include "testbed/fixture.hpp"

namespace corvane::e2e {

class TunnelCommandsTest : public testbed::Fixture {
 protected:
  // A configuration like the test's own but without a cluster.
  Env noClusterEnv() { return {{"CORVANE_CONFIG", configWith("nocluster.json", {}, {"cluster"})}}; }

  // Scripts the provisioner's next answer to `method path`.
  void scriptProvisioner(std::string method, std::string path, boost::json::object answer) {
    tb().script(
        testbed::script("provisioner", std::move(method), std::move(path), std::move(answer)));
  }
};

}  // namespace corvane::e2e
