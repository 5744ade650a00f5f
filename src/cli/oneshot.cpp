#include "cli/oneshot.hpp"

#include "cli/block_on.hpp"
#include "cli/broker.hpp"
#include "http/url.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {
namespace {

using Outcome = boost::system::result<TunnelReply, TunnelFailure>;

boost::asio::awaitable<Outcome> get(Config cfg, std::string path) {
  auto session = co_await openTunnel(cfg);
  if (!session) co_return TunnelFailure{TunnelFailure::Step::dial, session.error()};
  // However this call ends, the tunnel goes with it.
  struct CloseSession {
    tunnel::SessionPtr s;
    ~CloseSession() { s->close(); }
  } close_session{*session};

  auto client = newTunnelHTTPClient(tunnel::NewRoundTripper(*session), cfg.Cluster);
  auto url = http::parseUrl(std::string(tunnel::kPlaceholderBaseURL) + path);
  if (!url) co_return TunnelFailure{TunnelFailure::Step::get, url.error()};
  http::OutgoingRequest req;
  req.head.method = "GET";
  req.head.url = std::move(*url);
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return TunnelFailure{TunnelFailure::Step::get, resp.error()};
  TunnelReply reply;
  reply.status = resp->status_code;
  auto read = co_await http::readAll(*resp->body, reply.body);
  (void)co_await resp->body->close();
  if (!read) co_return TunnelFailure{TunnelFailure::Step::get, read.error()};
  co_return reply;
}

}  // namespace

Outcome tunnelGet(const Config& cfg, std::string path) {
  return blockOn(get(cfg, std::move(path)));
}

}  // namespace corvane::cli
