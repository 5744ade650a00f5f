#include "cli/oneshot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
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

boost::asio::awaitable<Result<Deadline>> runOverTunnel(Config cfg, Run run) {
  auto session = co_await openTunnel(cfg);
  if (!session) co_return session.error();
  // However this call ends, the tunnel goes with it.
  struct CloseSession {
    tunnel::SessionPtr s;
    ~CloseSession() { s->close(); }
  } close_session{*session};

  // At the deadline the session closes, which fails every read and write the call waits on,
  // so the call ends the way a dropped tunnel ends it and nothing here has to be cancellable.
  auto passed = std::make_shared<bool>(false);
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, oneShotDeadline());
  deadline.async_wait([passed, s = *session](boost::system::error_code ec) {
    if (ec) return;
    *passed = true;
    s->close();
  });
  auto client =
      newTunnelPlatformClient(newTunnelHTTPClient(tunnel::NewRoundTripper(*session), cfg.Cluster));
  co_await run(std::move(client));
  deadline.cancel();
  co_return *passed ? Deadline::passed : Deadline::met;
}

void writeStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::chrono::seconds oneShotDeadline() {
  if (const char* env = std::getenv("CORVANE_ONESHOT_DEADLINE")) {
    int seconds = 0;
    const std::string_view text(env);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && seconds > 0) {
      return std::chrono::seconds(seconds);
    }
  }
  return kOneShotDeadline;
}

Error timedOut() {
  return Error(make_error_code(boost::system::errc::timed_out),
               fmt::format("timed out after {} s", oneShotDeadline().count()));
}

Result<Deadline> overTunnel(const Config& cfg, Run run) {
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
