// `forward`: a TCP port inside a sandbox, reachable on the laptop's loopback interface. The
// tunnel session is supervised as `stdio`'s is: re-dialled when it drops or stops answering
// after a sleep, and the listener stays open meanwhile. Serving the listener is the tunnel's
// (tunnel/forward.hpp); this wires it up and prints.

#include "tunnel/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
#include "tunnel/handshake.hpp"
#include "tunnel/reconnect.hpp"

namespace corvane::cli {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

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

// A connection's failure, or a note on accepting, for the user at the terminal. The error may
// quote the broker's answer: it must not act on the terminal.
void reportFailure(const Error& err) {
  auto line = fmt::format("{}: {}\n", command("forward"),
                          text::escapeControls(err.message(), text::LineBreaks::keep));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// "127.0.0.1:80" or "[::1]:80", as the messages name a listener.
std::string listenAddress(const asio::ip::address& address, std::int64_t port) {
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                         : fmt::format("{}:{}", address.to_string(), port);
}

// Loopback only: the forwarded port is the user's, not the local network's.
Result<void> listenLoopback(tcp::acceptor& acceptor, const asio::ip::address& address,
                            std::int64_t port) {
  if (port < 0 || port > 65535) {
    return errorf("listen tcp: address {}: invalid port", port);
  }
  tcp::endpoint ep(address, static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    return Error(
        ec, fmt::format("listen tcp {}: {}: {}", listenAddress(address, port), step, ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Lets a restarted forward take its port back while the last run's connections linger in
  // TIME_WAIT; a port somebody is listening on still fails.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (address.is_v6()) {
    acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

// A system without IPv6, or with it switched off on the loopback interface.
bool noIPv6Loopback(const Error& err) {
  namespace errc = boost::system::errc;
  const auto& c = err.cause();
  return c == errc::address_family_not_supported || c == errc::address_not_available ||
         c == errc::protocol_not_supported;
}

// How often a port the system chose is given back when ::1 has it taken already.
constexpr int kChosenPortTries = 8;

using Acceptors = std::vector<std::shared_ptr<tcp::acceptor>>;

// The banner says "localhost", which a client may resolve to ::1 before 127.0.0.1: the port is
// held on both loopback addresses, so that no other local user can listen on [::1] at the same
// port and take the connections meant for the sandbox. Where the system has no IPv6 loopback,
// 127.0.0.1 alone. On failure `failed` is the address that could not be listened on.
Result<Acceptors> listenBothLoopbacks(const asio::any_io_executor& ex, std::int64_t port,
                                      std::string& failed) {
  for (int attempt = 1;; ++attempt) {
    auto v4 = std::make_shared<tcp::acceptor>(ex);
    if (auto l = listenLoopback(*v4, asio::ip::address_v4::loopback(), port); !l) {
      failed = listenAddress(asio::ip::address_v4::loopback(), port);
      return l.error();
    }
    const std::int64_t bound = v4->local_endpoint().port();
    auto v6 = std::make_shared<tcp::acceptor>(ex);
    auto l = listenLoopback(*v6, asio::ip::address_v6::loopback(), bound);
    if (l) return Acceptors{v4, v6};
    if (noIPv6Loopback(l.error())) return Acceptors{v4};
    // The system chose a port that is taken on ::1: ask for another.
    if (port == 0 && attempt < kChosenPortTries &&
        l.error().cause() == boost::system::errc::address_in_use) {
      continue;
    }
    failed = listenAddress(asio::ip::address_v6::loopback(), bound);
    return l.error();
  }
}

asio::awaitable<void> closeOnCancel(ContextPtr ctx, Acceptors acceptors) {
  co_await ctx->done();
  boost::system::error_code ignored;
  for (auto& a : acceptors) a->close(ignored);
}

struct ForwardTarget {
  std::string sandbox;
  std::int64_t remote_port = 0;
  std::int64_t local_port = -1;  // -1: the remote port
};

struct ForwardPlan {
  Config cfg;
  std::vector<ForwardTarget> targets;  // one listener each, over the one session
};

// A listener beside the first: its failure ends the whole command, with status 1.
asio::awaitable<void> serveAnother(ContextPtr ctx, Acceptors acceptors,
                                   std::shared_ptr<tunnel::SessionSlot> slot,
                                   tunnel::ForwardTarget target, std::shared_ptr<int> status) {
  auto served = co_await tunnel::ServeForward(ctx, std::move(acceptors), std::move(slot),
                                              std::move(target), reportFailure);
  if (!served) {
    die("accept: {}", served.error());
    *status = 1;
    ctx->cancel();
  }
}

asio::awaitable<int> runForward(ContextPtr ctx, ForwardPlan plan) {
  auto dc = deviceDialConfig(plan.cfg);
  if (!dc) {
    die("{}", dc.error());
    co_return 1;
  }
  auto dialled = co_await tunnel::Dial(ctx, *dc);
  // Interrupted while dialling: nothing to report, whatever the dial made of it.
  if (ctx->cancelled()) {
    if (dialled) (*dialled)->close();
    co_return 0;
  }
  if (!dialled) {
    die("dial broker: {}", dialled.error());
    co_return 1;
  }
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<tunnel::SessionSlot>(ex, *dialled);
  // The listener goes first, then whichever session is current, whichever way the command
  // ends; the context is cancelled before, so the supervisor does not re-dial what is closed.
  struct CloseSession {
    ContextPtr ctx;
    std::shared_ptr<tunnel::SessionSlot> slot;
    ~CloseSession() {
      ctx->cancel();
      if (auto s = slot->current()) s->close();
    }
  } close_session{ctx, slot};

  std::vector<Acceptors> listeners;  // each target's, on one port
  struct CloseListeners {
    const std::vector<Acceptors>& all;
    ~CloseListeners() {
      boost::system::error_code ignored;
      for (const auto& acceptors : all) {
        for (const auto& a : acceptors) a->close(ignored);
      }
    }
  } close_listeners{listeners};
  std::string banner;
  for (const auto& t : plan.targets) {
    std::int64_t port = t.local_port >= 0 ? t.local_port : t.remote_port;
    std::string failed;
    auto listening = listenBothLoopbacks(ex, port, failed);
    if (!listening) {
      die("bind {}: {}", failed, listening.error());
      co_return 1;
    }
    listeners.push_back(std::move(*listening));
    banner += fmt::format("{}: tcp://localhost:{} \u2192 sandbox {}, port {} (cluster={})\n",
                          command("forward"), listeners.back().front()->local_endpoint().port(),
                          t.sandbox, t.remote_port,
                          text::escapeControls(plan.cfg.Cluster, text::LineBreaks::escape));
  }
  banner += "press Ctrl+C to stop\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  for (const auto& acceptors : listeners) {
    asio::co_spawn(ex, closeOnCancel(ctx, acceptors), asio::detached);
  }
  asio::co_spawn(
      ex,
      tunnel::reconnectLoop(ctx, tunnel::watchSession(*dialled), slot->swapper(), std::move(*dc)),
      asio::detached);

  auto target = [&plan](std::size_t i) {
    const auto& t = plan.targets[i];
    return tunnel::ForwardTarget{fmt::format("{}:{}", t.sandbox, t.remote_port), plan.cfg.Cluster};
  };
  auto status = std::make_shared<int>(0);
  for (std::size_t i = 1; i < listeners.size(); ++i) {
    asio::co_spawn(ex, serveAnother(ctx, listeners[i], slot, target(i), status), asio::detached);
  }
  auto served =
      co_await tunnel::ServeForward(ctx, listeners.front(), slot, target(0), reportFailure);
  if (!served) {
    die("accept: {}", served.error());
    co_return 1;
  }
  co_return *status;
}

// `<sandbox>:<port>[:<local port>]` as one of several targets, checked as the one target is.
std::optional<ForwardTarget> parseTarget(const std::string& arg, bool local_allowed) {
  auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size()) {
    die("expected sandbox:port, got {}", text::quote(arg));
    return std::nullopt;
  }
  ForwardTarget t{arg.substr(0, colon)};
  std::string port_text = arg.substr(colon + 1);
  if (local_allowed) {
    if (auto second = port_text.find(':'); second != std::string::npos) {
      const std::string local_text = port_text.substr(second + 1);
      port_text.resize(second);
      auto local = parseDecimal(local_text);
      if (!local || *local < 0 || *local > 65535) {
        die("invalid local port {}", text::quote(local_text));
        return std::nullopt;
      }
      t.local_port = *local;
    }
  }
  auto port = parseDecimal(port_text);
  if (!port || *port < 1 || *port > 65535) {
    die("invalid remote port {}", text::quote(port_text));
    return std::nullopt;
  }
  if (*port == 8080) {
    die("cannot forward port 8080 (runtime API)");
    return std::nullopt;
  }
  // Checked before anything listens: a name no CONNECT can carry would otherwise fail every
  // connection after a banner that promised they work.
  if (!tunnel::isSandboxName(t.sandbox)) {
    die("invalid sandbox name {} (letters, digits, \".\", \"-\" and \"_\" only)",
        text::quote(t.sandbox));
    return std::nullopt;
  }
  t.remote_port = *port;
  return t;
}

}  // namespace

int cmdForward(Args args) {
  std::int64_t local = -1;
  FlagSet flags(command("forward"));
  flags.intVar(&local, "local", -1, "local TCP port (default = remote port; 0 = OS-assigned)");
  // The flag may stand before or after the target.
  auto split = splitFlagsAndPositionals(args);
  if (!flags.parse(split.flags)) return 2;
  auto positionals = split.positionals;
  positionals.insert(positionals.end(), flags.args().begin(), flags.args().end());
  if (positionals.empty()) {
    die("{} <sandbox>:<port> [--local PORT]", command("forward"));
    return 1;
  }
  // One target takes --local; several each name their own local port, if any.
  const bool several = positionals.size() > 1;
  if (several && local >= 0) {
    die("--local applies to one target; give each its own as <sandbox>:<port>:<local port>");
    return 1;
  }
  std::vector<ForwardTarget> targets;
  for (const auto& arg : positionals) {
    auto t = parseTarget(arg, several);
    if (!t) return 1;
    if (!several) t->local_port = local;
    targets.push_back(std::move(*t));
  }

  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {} ({})", loaded.config.error(), runInitFirst());
    return 1;
  }
  Config cfg = *loaded.config;
  if (auto usable = requireTunnelConfig(cfg, BrokerUse::forward); !usable) {
    die("{}", usable.error());
    return 1;
  }

  asio::io_context io;
  auto sig = signalContext(io);
  int status = 1;
  asio::co_spawn(io, runForward(sig.ctx, ForwardPlan{cfg, std::move(targets)}),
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
