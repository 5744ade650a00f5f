#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/binds.hpp"
#include "cli/broker.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/names.hpp"
#include "cli/signals.hpp"
#include "cli/tunnel_client.hpp"
#include "http/url.hpp"
#include "journal/recorder.hpp"
#include "journal/writer.hpp"
#include "log/log.hpp"
#include "log/stderr_writer.hpp"
#include "mcp/server.hpp"
#include "secrets/known.hpp"
#include "text/quote.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/reconnect.hpp"
#include "tunnel/transport.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// What a reader of standard error still gets after the server has ended: enough for a slow
// reader, bounded for one that never reads.
constexpr std::chrono::seconds kLogFlushAtExit{2};

// Every way out once the tunnel is up: the context first, so the supervisor stops instead of
// re-dialling the session we are about to close.
void cleanUp(const SignalContext& sig, const std::shared_ptr<tunnel::RoundTripper>& rt) {
  sig.cancel();
  if (auto session = rt->Session()) session->close();
}

// Standard output belongs to the protocol alone, yet any library in the process could print
// to it (a diagnostic, a debug dump) and one stray byte breaks the client's JSON-RPC stream.
// So the protocol gets a descriptor of its own, a duplicate of the real standard output, and
// descriptor 1 is pointed at standard error: whatever else is written there lands among the
// diagnostics.
mcp::StdioTransport reserveStdout() {
  mcp::StdioTransport io;
  std::fflush(stdout);
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) return io;  // no standard output to protect
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // Without a standard error there is nowhere better for stray bytes to go.
    ::close(protocol_fd);
    return io;
  }
  io.out_fd = protocol_fd;
  return io;
}

asio::awaitable<int> serveStdio(Config cfg, SignalContext sig, mcp::StdioTransport io,
                                mcp::ServeOptions options) {
  LOG("{}dialing broker {} as device={}, cluster={}", log::kPrefix, http::redactUrl(cfg.BrokerURL),
      cfg.DeviceID, cfg.Cluster);

  auto dial_cfg = deviceDialConfig(cfg);
  if (!dial_cfg) {
    sig.cancel();
    die("{}", dial_cfg.error());
    co_return 1;
  }
  auto session = co_await tunnel::Dial(sig.ctx, *dial_cfg);
  if (!session) {
    sig.cancel();
    die("dial broker: {}", session.error());
    co_return 1;
  }

  auto rt = tunnel::NewRoundTripper(*session);
  asio::co_spawn(co_await asio::this_coro::executor,
                 tunnel::reconnectLoop(sig.ctx, tunnel::watchSession(*session), rt, *dial_cfg),
                 asio::detached);

  auto http_client = newTunnelHTTPClient(rt, cfg.Cluster);
  // The hook keeps a client of its own: one holding the tools' client would hold itself.
  auto hook = applyClusterDefaults(cfg.Cluster, newTunnelPlatformClient(http_client));
  auto client = newTunnelPlatformClient(http_client, std::move(hook));

  auto served = co_await mcp::RunStdio(sig.ctx, client, io, std::move(options));
  if (served || served.error().is(asio::error::operation_aborted)) {
    cleanUp(sig, rt);
    co_return 0;
  }
  die("mcp server: {}", served.error());
  cleanUp(sig, rt);
  co_return 1;
}

// The directories of every "--allow-dir DIR" (or "--allow-dir=DIR"), each resolved: the file
// tools copy inside them alone. Every other argument is ignored, as it always was.
std::optional<std::vector<std::string>> allowedDirs(Args args) {
  constexpr std::string_view kFlag = "--allow-dir";
  std::vector<std::string> dirs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string dir;
    if (args[i] == kFlag && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i].rfind(std::string(kFlag) + "=", 0) == 0) {
      dir = args[i].substr(kFlag.size() + 1);
    } else if (args[i] == kFlag) {
      die("flag needs an argument: {}", kFlag);
      return std::nullopt;
    } else {
      continue;
    }
    char buf[PATH_MAX];
    struct stat st {};
    if (::realpath(dir.c_str(), buf) == nullptr || ::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
      die("{} {}: not a directory", kFlag, text::quote(dir));
      return std::nullopt;
    }
    dirs.emplace_back(buf);
  }
  return dirs;
}

}  // namespace

// `stdio`: the MCP server for AI clients, over one supervised tunnel. Arguments are ignored
// but for --allow-dir.
int cmdStdio(Args args) {
  auto allowed = allowedDirs(args);
  if (!allowed) return 2;
  const mcp::StdioTransport protocol_io = reserveStdout();
  auto [cfg, path] = LoadConfig();
  if (!cfg) {
    die("load config: {} ({}; tried {})", cfg.error(), runInitFirst(), path);
    return 1;
  }
  if (auto usable = requireTunnelConfig(*cfg, BrokerUse::stdio, path); !usable) {
    die("{}", usable.error());
    return 1;
  }

  asio::io_context io;
  // The AI client may never read standard error; the loop that answers it must not wait there.
  log::StderrWriter log_writer(io.get_executor());
  log_writer.install();
  asio::co_spawn(io, log_writer.run(), asio::detached);

  // Known secrets never leave in an answer or a log line. What is known is looked at again
  // for each line, so a value staged or bound while we serve is masked from then on.
  auto known = std::make_shared<secrets::KnownSecrets>(
      configDir(), std::vector<std::string>{servicesDir()}, storedValues);
  log::setFilter([known](std::string& s) { known->current()->maskText(s); });
  const auto mask_json = [known](std::string& line) { known->current()->maskJson(line); };
  mcp::ServeOptions options{mask_json, nullptr, std::move(*allowed)};

  // The journal's own failures are said on the loop, where the log writer lives.
  std::optional<journal::Writer> journal_writer;
  std::optional<journal::Recorder> recorder;
  if (cfg->Journal.value_or(true)) {
    const auto ex = io.get_executor();
    journal_writer.emplace(journal::Paths::in(configDir()), [ex](std::string_view what) {
      asio::post(ex, [message = std::string(what)] { LOG("{}{}", log::kPrefix, message); });
    });
    recorder.emplace([&w = *journal_writer](std::string line) { w.push(std::move(line)); },
                     mask_json);
    options.observer = &*recorder;
  }

  int status = 1;
  {
    auto sig = signalContext(io);
    asio::co_spawn(io, serveStdio(*cfg, sig, protocol_io, std::move(options)),
                   [&status, &log_writer](std::exception_ptr e, int s) {
                     log_writer.close();
                     if (e) std::rethrow_exception(e);
                     status = s;
                   });
    // Returns once the server, the supervisor, the session's own tasks, the signal wait and
    // the log writer have all ended, which the clean-up brings about.
    io.run();
  }
  log_writer.flush(kLogFlushAtExit);
  log::setFilter({});
  return status;
}

}  // namespace corvane::cli
