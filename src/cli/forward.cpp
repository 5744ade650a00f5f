// `forward`: a TCP port inside a sandbox, reachable on the laptop's loopback interface. One
// tunnel session for the whole run; every local connection gets a stream of its own, a
// CONNECT exchange naming the sandbox port, and then bytes copied both ways until either
// side ends.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/broker.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/signals.hpp"
#include "context/context.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/copy.hpp"
#include "tunnel/handshake.hpp"

namespace corvane::cli {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> handleForwardConn(ContextPtr ctx, tcp::socket conn,
                                        tunnel::SessionPtr session, std::string target,
                                        std::string cluster);

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A decimal integer with an optional sign, nothing else ("0080" is 80, "8e1" is not a number).
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

void writeStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Loopback only: the forwarded port is the user's, not the local network's.
Result<void> listenLoopback(tcp::acceptor& acceptor, std::int64_t port) {
  if (port < 0 || port > 65535) {
    return errorf("listen tcp: address {}: invalid port", port);
  }
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    return Error(ec, fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port, step, ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Lets a restarted forward take its port back while the last run's connections linger in
  // TIME_WAIT; a port somebody is listening on still fails.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

asio::awaitable<void> closeOnCancel(ContextPtr ctx, std::shared_ptr<tcp::acceptor> acceptor) {
  co_await ctx->done();
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

struct ForwardPlan {
  Config cfg;
  std::string sandbox;
  std::int64_t remote_port = 0;
  std::int64_t local_port = -1;
};

asio::awaitable<int> runForward(ContextPtr ctx, ForwardPlan plan) {
  auto dc = deviceDialConfig(plan.cfg);
  if (!dc) {
    die("{}", dc.error());
    co_return 1;
  }
  auto dialled = co_await tunnel::Dial(ctx, std::move(*dc));
  // Interrupted while dialling: nothing to report, whatever the dial made of it.
  if (ctx->cancelled()) {
    if (dialled) (*dialled)->close();
    co_return 0;
  }
  if (!dialled) {
    die("dial broker: {}", dialled.error());
    co_return 1;
  }
  tunnel::SessionPtr session = std::move(*dialled);
  // The listener goes first, then the session, whichever way the command ends.
  struct CloseSession {
    tunnel::SessionPtr s;
    ~CloseSession() { s->close(); }
  } close_session{session};

  auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  std::int64_t port = plan.local_port >= 0 ? plan.local_port : plan.remote_port;
  if (auto l = listenLoopback(*acceptor, port); !l) {
    die("bind 127.0.0.1:{}: {}", port, l.error());
    co_return 1;
  }
  struct CloseListener {
    std::shared_ptr<tcp::acceptor> a;
    ~CloseListener() {
      boost::system::error_code ignored;
      a->close(ignored);
    }
  } close_listener{acceptor};

  std::string banner = fmt::format(
      "{}: tcp://localhost:{} \u2192 sandbox {}, port {} (cluster={})\n", command("forward"),
      acceptor->local_endpoint().port(), plan.sandbox, plan.remote_port, plan.cfg.Cluster);
  banner += "press Ctrl+C to stop\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  asio::co_spawn(ex, closeOnCancel(ctx, acceptor), asio::detached);

  std::string target = fmt::format("{}:{}", plan.sandbox, plan.remote_port);
  for (;;) {
    auto [ec, conn] = co_await acceptor->async_accept(kNoThrow);
    if (ec) {
      if (ctx->cancelled()) co_return 0;
      die("accept: {}", ec.message());
      co_return 1;
    }
    // Interactive traffic (a shell, a dev server's websocket) must not wait for Nagle.
    boost::system::error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, handleForwardConn(ctx, std::move(conn), session, target, plan.cfg.Cluster),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<void> handleForwardConn(ContextPtr ctx, tcp::socket conn,
                                        tunnel::SessionPtr session, std::string target,
                                        std::string cluster) {
  auto local = tunnel::makeNetConn(std::move(conn));
  auto opened = co_await session->openStream();
  if (!opened) {
    local->close();
    co_return;
  }
  auto stream = tunnel::streamConn(std::move(*opened));
  struct CloseBoth {
    tunnel::ReadWriteCloserPtr stream, local;
    ~CloseBoth() {
      stream->close();
      local->close();
    }
  } close_both{stream, local};

  tunnel::ConnectHeaders headers{{"X-Cluster", {cluster}}};
  if (!co_await tunnel::WriteConnect(*stream, target, headers)) co_return;
  auto reader = std::make_unique<tunnel::BufferedReader>(stream);
  if (auto r = co_await tunnel::ReadConnectResponse(*reader); !r) {
    // An answer cut off by the command's own shutdown is not worth a line.
    // The error may quote the broker's answer: it must not act on the terminal.
    if (!ctx->cancelled()) {
      writeStderr(fmt::format("{}: {}\n", command("forward"),
                              text::escapeControls(r.error().message(), text::LineBreaks::keep)));
    }
    co_return;
  }
  // Bytes that came with the answer go first; without any, the stream itself is the source,
  // and the copy writes straight from its receive buffer.
  tunnel::ReadWriteCloserPtr remote = stream;
  if (!reader->buffered().empty()) {
    remote = tunnel::NewDrainedReadWriteCloser(stream, std::move(reader));
  }
  co_await tunnel::CopyStreams(ctx, local, remote, {});
}

int cmdForward(Args args) {
  std::int64_t local = -1;
  FlagSet flags(command("forward"));
  flags.intVar(&local, "local", -1, "local TCP port (default = remote port; 0 = OS-assigned)");
  // The flag may stand before or after the target.
  auto split = splitFlagsAndPositionals(args);
  if (!flags.parse(split.flags)) return 2;
  auto positionals = split.positionals;
  positionals.insert(positionals.end(), flags.args().begin(), flags.args().end());
  if (positionals.size() != 1) {
    die("{} <sandbox>:<port> [--local PORT]", command("forward"));
    return 1;
  }

  const std::string& arg = positionals.front();
  auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size()) {
    die("expected sandbox:port, got {}", text::quote(arg));
    return 1;
  }
  std::string sandbox = arg.substr(0, colon);
  std::string port_text = arg.substr(colon + 1);
  auto port = parseDecimal(port_text);
  if (!port || *port < 1 || *port > 65535) {
    die("invalid remote port {}", text::quote(port_text));
    return 1;
  }
  if (*port == 8080) {
    die("cannot forward port 8080 (runtime API)");
    return 1;
  }

  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {} ({})", loaded.config.error(), runInitFirst());
    return 1;
  }
  Config cfg = *loaded.config;
  if (cfg.BrokerURL.empty()) {
    die("config has no broker_url; run `{}`", command("init"));
    return 1;
  }
  if (cfg.Cluster.empty()) {
    die("no cluster set; run `{}`", command("cluster"));
    return 1;
  }

  asio::io_context io;
  auto sig = signalContext(io);
  int status = 1;
  asio::co_spawn(io, runForward(sig.ctx, ForwardPlan{cfg, sandbox, *port, local}),
                 [&](std::exception_ptr e, int s) {
                   status = e ? 1 : s;
                   // Ends the copies still running and the wait for a signal, so that run()
                   // returns once everything has wound down.
                   sig.cancel();
                 });
  io.run();
  sig.registration.reset();
  return status;
}

}  // namespace corvane::cli
