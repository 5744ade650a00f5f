#include "cli/oneshot.hpp"

#include <cstdio>
#include <utility>

#include "cli/block_on.hpp"
#include "cli/broker.hpp"
#include "cli/die.hpp"
#include "cli/tunnel_client.hpp"
#include "json/indent.hpp"
#include "text/escape.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {
namespace {

using Outcome = boost::system::result<platform::Answer, TunnelFailure>;

boost::asio::awaitable<Outcome> call(Config cfg, platform::Request req) {
  auto session = co_await openTunnel(cfg);
  if (!session) co_return TunnelFailure{TunnelFailure::Step::dial, session.error()};
  // However this call ends, the tunnel goes with it.
  struct CloseSession {
    tunnel::SessionPtr s;
    ~CloseSession() { s->close(); }
  } close_session{*session};

  auto client =
      newTunnelPlatformClient(newTunnelHTTPClient(tunnel::NewRoundTripper(*session), cfg.Cluster));
  // Nothing cancels a one-shot command's request: it ends with its answer or its tunnel.
  auto answer = co_await client->Call(nullptr, std::move(req));
  if (!answer) {
    const bool build = answer.error().step == platform::CallFailure::Step::build;
    co_return TunnelFailure{build ? TunnelFailure::Step::build : TunnelFailure::Step::send,
                            std::move(answer.error().error)};
  }
  co_return std::move(*answer);
}

void writeStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Outcome tunnelCall(const Config& cfg, platform::Request req) {
  return blockOn(call(cfg, std::move(req)));
}

boost::system::result<TunnelReply, TunnelFailure> tunnelGet(const Config& cfg,
                                                            platform::Request req) {
  auto answer = tunnelCall(cfg, std::move(req));
  if (!answer) {
    TunnelFailure f = std::move(answer.error());
    if (f.step == TunnelFailure::Step::build) f.step = TunnelFailure::Step::send;
    return f;
  }
  if (answer->read_error) return TunnelFailure{TunnelFailure::Step::send, *answer->read_error};
  return TunnelReply{answer->status, std::move(answer->body)};
}

std::optional<TunnelReply> getOrDie(platform::Request req, std::string_view what) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return std::nullopt;
  }
  auto reply = tunnelGet(*loaded.config, std::move(req));
  if (!reply) {
    if (reply.error().step == TunnelFailure::Step::dial) {
      die("dial broker: {}", reply.error().error);
    } else {
      die("{}: {}", what, reply.error().error);
    }
    return std::nullopt;
  }
  return std::move(*reply);
}

int callProvisioner(platform::Request req) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return 1;
  }
  const std::string method = req.method;
  const std::string path = req.path;
  auto answer = tunnelCall(*loaded.config, std::move(req));
  if (!answer) {
    const Error& e = answer.error().error;
    switch (answer.error().step) {
      case TunnelFailure::Step::dial:
        die("dial broker: {}", e);
        break;
      case TunnelFailure::Step::build:
        die("build request: {}", e);
        break;
      case TunnelFailure::Step::send:
        die("{} {}: {}", method, path, e);
        break;
    }
    return 1;
  }
  // A failure status stands whatever became of its body: what arrived explains it.
  if (answer->status >= 400) {
    die("status={} {}", answer->status, answer->body);
    return 1;
  }
  // A success whose answer was cut short is not reported as one: half a body says nothing
  // certain about what the provisioner did.
  if (answer->read_error) {
    die("{} {}: read response body: {}", method, path, *answer->read_error);
    return 1;
  }
  const std::string& body = answer->body;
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
