#pragma once
// One typed platform call through a tunnel opened for it alone, for the commands that make a
// call and exit (`env`, `deploy`, `service`). The session is closed before the call returns.
// The call itself is a `platform::Client` operation; what is here is the tunnel around it and
// the wording of its outcome.

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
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

// How long a one-shot command waits for the platform once its tunnel is open. Each of these
// calls is answered by the provisioner as soon as it has taken the request (a deploy is queued,
// not waited for), in well under a second against a healthy platform; two minutes leaves room
// for a slow link and a busy provisioner, and still ends a broker that never answers while the
// user is waiting. CORVANE_ONESHOT_DEADLINE (whole seconds) sets another, for tests.
inline constexpr std::chrono::seconds kOneShotDeadline{120};
std::chrono::seconds oneShotDeadline();

// Whether `run` ended by itself or was cut off at the deadline (its tunnel closed under it).
enum class Deadline { met, passed };

// Opens a tunnel from `cfg`, hands `run` a platform client over it with the configuration's
// cluster stamped on every request, and closes the tunnel once `run` is done, or once
// oneShotDeadline() has passed, which ends whatever `run` waits on. Fails only when the tunnel
// did not open.
Result<Deadline> overTunnel(
    const Config& cfg,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const platform::Client>)> run);

// The error of a call cut off at the deadline: "timed out after N s".
Error timedOut();

namespace detail {
template <class T>
boost::asio::awaitable<void> runInto(std::shared_ptr<const platform::Client> client, ClientOp<T> op,
                                     std::optional<platform::CallOutcome<T>>* out) {
  out->emplace(co_await op(*client));
}
}  // namespace detail

// `op` over a tunnel opened from `cfg` for it alone. Nothing cancels a one-shot command's
// call: it ends with its answer, its tunnel, or its deadline. A call cut off at the deadline
// fails as one that could not be sent, its cause "timed out after N s".
template <class T>
OneShotOutcome<T> oneShot(const Config& cfg, ClientOp<T> op) {
  std::optional<platform::CallOutcome<T>> got;
  auto opened = overTunnel(cfg, [op = std::move(op), &got](auto client) {
    return detail::runInto<T>(std::move(client), op, &got);
  });
  if (!opened) return OneShotFailure{opened.error(), {}};
  if (!*got) {
    platform::CallError failure = got->error();
    if (*opened == Deadline::passed) {
      failure.step = platform::CallError::Step::send;
      failure.cause = timedOut();
    }
    return OneShotFailure{std::nullopt, std::move(failure)};
  }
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
