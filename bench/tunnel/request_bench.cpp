// Small JSON POSTs through the tunnel: one session to tunnel-bench's server, each request on a
// fresh stream through RoundTripper and the cluster stamp, as `stdio` sends tool calls. Prints
// one JSON line: requests per second, p50/p99 latency and client CPU per request.
//
//   tunnel_request_bench <broker url> <requests> <in flight>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/broker.hpp"
#include "cli/tunnel_client.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

// CPU time of this whole process, user plus system, in seconds. The difference across the measured
// phase, divided by the request count, gives client CPU per request.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// State shared by one phase's workers. Each worker claims request indices from next until total,
// and running counts the workers still alive. All of them run on the single io_context thread in
// main, so these plain fields are shared without locks.
struct Run {
  std::shared_ptr<http::Client> client;
  http::Url url;
  int total = 0;
  int next = 0;
  int running = 0;
  std::vector<double> latency_us;
  bool failed = false;
  std::unique_ptr<asio::steady_timer> all_done;  // cancelled when the last worker ends
};

const std::string kBody = R"({"id":"sbx-1","image":"python:3.12","env":{"A":"1"}})";

// Sends one POST and reads its whole body. Returns true only when the send, the read and a 200
// status all succeed; only then is *us set, to the time from building the request until the body
// has been read and closed.
asio::awaitable<bool> one(Run* r, double* us) {
  auto start = Clock::now();
  http::OutgoingRequest req;
  req.head.method = "POST";
  req.head.url = r->url;
  req.head.headers.set("Content-Type", "application/json");
  req.body = kBody;
  auto resp = co_await r->client->send(std::move(req));
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().message().c_str());
    co_return false;
  }
  std::string body;
  auto read = co_await http::readAll(*resp->body, body);
  (void)co_await resp->body->close();
  if (!read || resp->status_code != 200) {
    std::fprintf(stderr, "status %d\n", resp->status_code);
    co_return false;
  }
  *us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  co_return true;
}

asio::awaitable<void> worker(Run* r) {
  // After any failure the workers stop claiming indices. Each latency is stored at its claimed
  // index, so latency_us follows request order, not completion order; a failed request leaves 0 in
  // its slot.
  while (!r->failed && r->next < r->total) {
    int i = r->next++;
    double us = 0;
    if (!co_await one(r, &us)) r->failed = true;
    r->latency_us[static_cast<std::size_t>(i)] = us;
  }
  // The last worker to end cancels the timer, which is the only thing that wakes the wait in
  // phase.
  if (--r->running == 0) r->all_done->cancel();
}

// `total` requests with `width` of them in flight at any time.
asio::awaitable<void> phase(Run* r, int total, int width) {
  r->total = total;
  r->next = 0;
  r->latency_us.assign(static_cast<std::size_t>(total), 0);
  // Set before any worker is spawned, so the count cannot reach zero before every worker has been
  // started.
  r->running = width;
  // The timer never expires on its own, so only the cancel in worker ends the wait.
  r->all_done->expires_at(asio::steady_timer::time_point::max());
  for (int w = 0; w < width; ++w) {
    asio::co_spawn(r->all_done->get_executor(), worker(r), asio::detached);
  }
  // as_tuple turns the operation_aborted from that cancel into a returned value instead of an
  // exception.
  co_await r->all_done->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> bench(std::string url, int n, int inflight, int* status) {
  tunnel::DialConfig dc;
  dc.BrokerURL = url;
  dc.Role = "device";
  dc.Headers.add("X-Device-ID", "bench");
  auto session = co_await tunnel::Dial(nullptr, dc);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    co_return;
  }
  Run r;
  r.client = cli::newTunnelHTTPClient(tunnel::NewRoundTripper(*session), "dev");
  r.url = http::parseUrl(std::string(tunnel::kPlaceholderBaseURL) + "/api/sandboxes").value();

  r.all_done = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  // 200 requests, one at a time, before any figure is taken.
  co_await phase(&r, 200, 1);  // warm-up
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  co_await phase(&r, n, inflight);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  (*session)->close();
  // On failure nothing is printed and status stays 1.
  if (r.failed) co_return;
  // After sorting, p50 is index n/2 and p99 index n*99/100; for n = 1000 these are 500 and 990.
  std::sort(r.latency_us.begin(), r.latency_us.end());
  std::printf(
      "{\"impl\":\"corvane\",\"inflight\":%d,\"requests\":%d,\"rps\":%.1f,\"p50_us\":%.0f,"
      "\"p99_us\":%.0f,\"cpu_us_per_req\":%.2f}\n",
      inflight, n, n / wall, r.latency_us[static_cast<std::size_t>(n / 2)],
      r.latency_us[static_cast<std::size_t>(n * 99 / 100)], cpu * 1e6 / n);
  *status = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tunnel_request_bench <broker url> <requests> <in flight>\n");
    return 2;
  }
  asio::io_context io;
  int status = 1;
  // The completion handler stops the loop when bench ends and rethrows any exception from it out
  // of io.run.
  asio::co_spawn(io, bench(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), &status),
                 [&](std::exception_ptr e) {
                   io.stop();
                   if (e) std::rethrow_exception(e);
                 });
  io.run();
  return status;
}
