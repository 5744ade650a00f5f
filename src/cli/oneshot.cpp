#include "cli/oneshot.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <utility>

#include "cli/block_on.hpp"
#include "cli/broker.hpp"
#include "cli/tunnel_client.hpp"
#include "json/indent.hpp"
#include "text/escape.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {
namespace {

using Run = std::function<boost::asio::awaitable<void>(std::shared_ptr<const platform::Client>)>;

boost::asio::awaitable<Result<void>> runOverTunnel(Config cfg, Run run) {
  auto session = co_await openTunnel(cfg);
  if (!session) co_return session.error();
  // However this call ends, the tunnel goes with it.
  struct CloseSession {
    tunnel::SessionPtr s;
    ~CloseSession() { s->close(); }
  } close_session{*session};

  auto client =
      newTunnelPlatformClient(newTunnelHTTPClient(tunnel::NewRoundTripper(*session), cfg.Cluster));
  co_await run(std::move(client));
  co_return Result<void>{};
}

void writeStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<void> overTunnel(const Config& cfg, Run run) {
  return blockOn(runOverTunnel(cfg, std::move(run)));
}

std::string listingFailure(const OneShotFailure& f, std::string_view what) {
  if (f.dial) return fmt::format("dial broker: {}", *f.dial);
  switch (f.call.step) {
    case platform::CallError::Step::status:
      return fmt::format("status={} {}", f.call.status, f.call.body);
    case platform::CallError::Step::decode:
      return fmt::format("decode: {}", f.call.cause);
    default:
      return fmt::format("{}: {}", what, f.call.cause);
  }
}

int callProvisioner(ClientOp<std::string> op) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return 1;
  }
  auto answer = oneShot<std::string>(*loaded.config, std::move(op));
  if (!answer) {
    const OneShotFailure& f = answer.error();
    const platform::CallError& c = f.call;
    if (f.dial) {
      die("dial broker: {}", *f.dial);
      return 1;
    }
    switch (c.step) {
      case platform::CallError::Step::build:
        die("build request: {}", c.cause);
        break;
      case platform::CallError::Step::send:
        die("{} {}: {}", c.method, c.path, c.cause);
        break;
      case platform::CallError::Step::status:
        die("status={} {}", c.status, c.body);
        break;
      case platform::CallError::Step::read:
      case platform::CallError::Step::decode:
        die("{} {}: read response body: {}", c.method, c.path, c.cause);
        break;
    }
    return 1;
  }
  const std::string& body = *answer;
  // The answer is shown as the platform wrote it, but nothing in it may act on the terminal.
  // Within JSON strings the escapes are JSON's own, so the JSON still says the same.
  if (body.empty()) {
    writeStdout("ok\n");
  } else if (auto indented = json::indent(body)) {
    writeStdout(text::escapeControls(*indented, text::LineBreaks::keep) + "\n");
  } else {
    writeStdout(text::escapeControls(body, text::LineBreaks::keep) + "\n");
  }
  return 0;
}

}  // namespace corvane::cli
