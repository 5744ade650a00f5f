#pragma once
// One typed platform call through a tunnel opened for it alone, for the commands that make a
// call and exit (`env`, `deploy`, `service`). The session is closed before the call returns.
// The call itself is a `platform::Client` operation; what is here is the tunnel around it and
// the wording of its outcome.

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config.hpp"
#include "cli/die.hpp"
#include "error/error.hpp"
#include "platform/client.hpp"

namespace corvane::cli {

// Why a one-shot call gave no answer the command takes: the tunnel did not open, or the
// platform call failed.
struct OneShotFailure {
  std::optional<Error> dial;  // set when the tunnel did not open
  platform::CallError call;   // otherwise
};
template <class T>
using OneShotOutcome = boost::system::result<T, OneShotFailure>;

// An operation run over the tunnel: hands the platform client's awaitable back. Write it as a
// lambda that is not a coroutine itself and captures by value (the client's coroutine copies
// what it is given; a capturing coroutine lambda is freed twice by GCC 12):
//   [sandbox](const platform::Client& c) { return c.ListSecretNames(nullptr, sandbox); }
template <class T>
using ClientOp =
    std::function<boost::asio::awaitable<platform::CallOutcome<T>>(const platform::Client&)>;

// Opens a tunnel from `cfg`, hands `run` a platform client over it with the configuration's
// cluster stamped on every request, and closes the tunnel once `run` is done. Fails only when
// the tunnel did not open.
Result<void> overTunnel(
    const Config& cfg,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const platform::Client>)> run);

namespace detail {
template <class T>
boost::asio::awaitable<void> runInto(std::shared_ptr<const platform::Client> client, ClientOp<T> op,
                                     std::optional<platform::CallOutcome<T>>* out) {
  out->emplace(co_await op(*client));
}
}  // namespace detail

// `op` over a tunnel opened from `cfg` for it alone. Nothing cancels a one-shot command's
// call: it ends with its answer or its tunnel.
template <class T>
OneShotOutcome<T> oneShot(const Config& cfg, ClientOp<T> op) {
  std::optional<platform::CallOutcome<T>> got;
  auto opened = overTunnel(cfg, [op = std::move(op), &got](auto client) {
    return detail::runInto<T>(std::move(client), op, &got);
  });
  if (!opened) return OneShotFailure{opened.error(), {}};
  if (!*got) return OneShotFailure{std::nullopt, std::move(got->error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**got);
  }
}

// The one-shot call of the listing commands, with the configuration loaded here. On a failure
// prints, through `die`, "load config: ...", "dial broker: ...", "status=<code> <body>" for a
// status the operation does not take, "decode: ..." for an answer of the wrong shape, or
// "<what>: <error>" for any other, and returns none.
template <class T>
std::optional<T> listOrDie(ClientOp<T> op, std::string_view what);

// The whole one-shot call of `env set`, `service bind --sandbox` and `deploy`: loads the
// configuration, runs `op` over a tunnel opened for it and prints the answer's text on standard
// output (an empty body as "ok", JSON re-indented, anything else as it came). Every failure
// goes through `die`: "load config: ...", "dial broker: ...", "build request: ...",
// "<METHOD> <path>: <error>", "status=<code> <body>" and "<METHOD> <path>: read response body:
// ...". Returns the exit status, 0 or 1.
int callProvisioner(ClientOp<std::string> op);

// A failed call as the listing commands word it (see listOrDie), without the prefix.
std::string listingFailure(const OneShotFailure& f, std::string_view what);

template <class T>
std::optional<T> listOrDie(ClientOp<T> op, std::string_view what) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return std::nullopt;
  }
  auto got = oneShot<T>(*loaded.config, std::move(op));
  if (!got) {
    dieMessage(listingFailure(got.error(), what));
    return std::nullopt;
  }
  return std::move(*got);
}

}  // namespace corvane::cli
