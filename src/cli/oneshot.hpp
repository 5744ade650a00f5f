#pragma once
// One GET through a tunnel opened for it alone, for the commands that read something from the
// provisioner and print it themselves (`env list`, `service list`, the catalog lookup of
// `service bind`). The session is closed before the call returns.

#include <boost/system/result.hpp>
#include <string>

#include "cli/config.hpp"
#include "error/error.hpp"

namespace corvane::cli {

struct TunnelReply {
  int status = 0;
  std::string body;
};

struct TunnelFailure {
  enum class Step { dial, get } step;  // opening the tunnel, or the exchange on it
  Error error;
};

// GET of the placeholder base URL + `path` (already escaped) with the configuration's cluster
// stamped on it; the whole body is read.
boost::system::result<TunnelReply, TunnelFailure> tunnelGet(const Config& cfg, std::string path);

}  // namespace corvane::cli
