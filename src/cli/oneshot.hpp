#pragma once
// One platform request through a tunnel opened for it alone, for the commands that send a
// request or two and exit (`env`, `deploy`, `service`). The session is closed before the call
// returns.

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config.hpp"
#include "error/error.hpp"
#include "platform/client.hpp"

namespace corvane::cli {

struct TunnelFailure {
  enum class Step {
    dial,   // opening the tunnel
    build,  // the request's URL
    send,   // the exchange, before the answer's head
  } step;
  Error error;
};

// Opens a tunnel from `cfg`, sends `req` with the configuration's cluster stamped on it and
// reads the answer whole.
boost::system::result<platform::Answer, TunnelFailure> tunnelCall(const Config& cfg,
                                                                  platform::Request req);

struct TunnelReply {
  int status = 0;
  std::string body;
};

// tunnelCall for the commands that only read: a failure past the dial, a body cut short
// included, is one failure at `send`.
boost::system::result<TunnelReply, TunnelFailure> tunnelGet(const Config& cfg,
                                                            platform::Request req);

// tunnelGet for the listing commands, with the configuration loaded here: on a failure prints,
// through `die`, "load config: ...", "dial broker: ..." or "<what>: <error>" and returns none.
std::optional<TunnelReply> getOrDie(platform::Request req, std::string_view what);

// The whole one-shot call of `env set`, `service bind --sandbox` and `deploy`: loads the
// configuration, sends `req` through tunnelCall and prints the answer on standard output (an
// empty body as "ok", JSON re-indented, anything else as it came). Every failure goes through
// `die`. Returns the exit status, 0 or 1.
int callProvisioner(platform::Request req);

}  // namespace corvane::cli
