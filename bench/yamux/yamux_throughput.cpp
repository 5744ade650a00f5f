// One stream's throughput over loopback TLS, this client beside a Go client on the reference
// yamux library, both against the same Go yamux server, rounds interleaved so machine noise
// hits both alike. Prints medians: MB/s and client CPU seconds per GiB; with --json, one JSON
// line per run instead (bench/run takes those).
//
//   yamux_throughput [--mib N] [--rounds R] [--json]
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/handshake.hpp"
#include "tunnel/peer_process.hpp"
#include "tunnel/yamux/tls_stream.hpp"

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::tunnel;
using tcp = asio::ip::tcp;

namespace {

// A 64 KiB byte pattern built once. Each byte is i times a fixed odd constant, shifted right by
// 13. Uploads send it, and downloads are checked against it by stream offset modulo 65536.
const std::array<unsigned char, 65536>& pattern() {
  static const auto p = [] {
    std::array<unsigned char, 65536> a{};
    for (std::uint32_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    }
    return a;
  }();
  return p;
}

// CPU seconds of this process only. The Go client and the server run as other processes, so their
// CPU is not counted here.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One run's figures; ok stays false unless the run finished and passed its checks.
struct Figure {
  double mbps = 0, cpu_per_gib = 0;
  bool ok = false;
};

// The Go client reports its own throughput and CPU.
Figure goClient(const std::string& addr, const std::string& ca, std::uint64_t bytes,
                const char* dir) {
  std::string cmd = std::string(YAMUX_PEER) + " bench -addr " + addr + " -ca " + ca + " -bytes " +
                    std::to_string(bytes) + " -dir " + dir;
  Figure f;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return f;
  double mbps = 0, cpu = 0;
  // The Go client must print "MBPS <x> CPU <y>", or ok stays false. CPU seconds for the whole run
  // are turned into seconds per GiB: 0.1 s for 256 MiB gives 0.1 / 0.25 = 0.4.
  if (fscanf(p, "MBPS %lf CPU %lf", &mbps, &cpu) == 2) {
    f = {mbps, cpu / (bytes / 1073741824.0), true};
  }
  pclose(p);
  return f;
}

asio::awaitable<void> runOurs(SessionPtr session, std::uint64_t bytes, bool up, Figure* out) {
  // The clock starts after the stream is open, so opening it is not timed.
  auto opened = co_await session->openStream();
  if (!opened) co_return;
  auto s = *opened;
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  if (up) {
    // 256 KiB, four copies of the pattern. Each write sends at most this much; only the last write
    // can be shorter.
    static const std::string chunk = [] {
      std::string c;
      for (int i = 0; i < 4; ++i) c.append(reinterpret_cast<const char*>(pattern().data()), 65536);
      return c;
    }();
    // The counted sink, as the Go client uses it: the answer comes before either side closes.
    unsigned char req[9] = {'S'};
    // The request is 'S' followed by the byte count as 8 big-endian bytes. 256 MiB is 0x10000000,
    // which gives 00 00 00 00 10 00 00 00.
    for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
    (void)co_await s->write(asio::buffer(req));
    for (std::uint64_t sent = 0; sent < bytes;) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      if (!co_await s->write(asio::buffer(chunk.data(), k))) co_return;
      sent += k;
    }
    char reply[64];
    std::string answer;
    // Reads until a newline arrives or a read fails.
    while (answer.find('\n') == std::string::npos) {
      auto r = co_await s->read(asio::buffer(reply));
      if (!r) break;
      answer.append(reply, *r);
    }
    s->close();
    // Only the exact line "ok <count>\n" counts. Anything else returns with *out untouched, so ok
    // stays false.
    if (answer != "ok " + std::to_string(bytes) + "\n") {
      std::fprintf(stderr, "sink answered %s\n", answer.c_str());
      co_return;
    }
  } else {
    // The same 9-byte header with 'o' starts the download, which is read until the stream ends.
    unsigned char req[9] = {'o'};
    for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
    (void)co_await s->write(asio::buffer(req));
    std::vector<unsigned char> buf(256 * 1024);
    std::uint64_t off = 0;
    for (;;) {
      auto r = co_await s->read(asio::buffer(buf));
      if (!r) break;
      // The same check the Go client makes, so both pay for it.
      for (std::size_t i = 0; i < *r;) {
        // p is the place in the pattern, and k stops at the pattern's end or the read's end. At
        // off = 65000 with 1000 bytes read, 536 bytes are compared from p = 65000, then 464 from p
        // = 0.
        std::size_t p = (off + i) % 65536, k = std::min<std::size_t>(65536 - p, *r - i);
        if (std::memcmp(buf.data() + i, pattern().data() + p, k) != 0) {
          std::fprintf(stderr, "bad byte at %llu\n", static_cast<unsigned long long>(off + i));
          co_return;
        }
        i += k;
      }
      off += *r;
    }
    // A short or long stream leaves ok false.
    if (off != bytes) co_return;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *out = {bytes / 1e6 / secs, (cpuSeconds() - cpu0) / (bytes / 1073741824.0), true};
}

asio::awaitable<void> connectOurs(std::string port, std::shared_ptr<asio::ssl::context> tls,
                                  SessionPtr* out) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto eps = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
  tcp::socket sock(ex);
  co_await asio::async_connect(sock, eps, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  auto stream = std::make_unique<yamux::TlsClientStream>(std::move(sock), tls->native_handle());
  // Sends SNI "localhost", checks the server certificate against that name and the CA in tls, and
  // requires verification. A failed handshake leaves *out null.
  SSL_set_tlsext_host_name(stream->ssl(), "localhost");
  SSL_set1_host(stream->ssl(), "localhost");
  SSL_set_verify(stream->ssl(), SSL_VERIFY_PEER, nullptr);
  if (auto ec = co_await stream->handshake()) {
    std::fprintf(stderr, "TLS handshake: %s\n", ec.message().c_str());
    co_return;
  }
  *out = yamux::Session::client(std::move(stream), defaultYamuxConfig()).value();
}

Figure ours(const std::string& port, std::shared_ptr<asio::ssl::context> tls, std::uint64_t bytes,
            bool up) {
  asio::io_context io;
  SessionPtr session;
  Figure f;
  asio::co_spawn(io, connectOurs(port, tls, &session), asio::detached);
  // Runs handlers one at a time until the session exists, or until 5 s pass with no handler run.
  while (!session && io.run_one_for(std::chrono::seconds(5))) {
  }
  if (!session) return f;
  bool done = false;
  // done is set when the run ends for any reason, and an exception is dropped.
  asio::co_spawn(io, runOurs(session, bytes, up, &f), [&](std::exception_ptr) { done = true; });
  while (!done && io.run_one_for(std::chrono::seconds(5))) {
  }
  session->close();
  // Gives the close 50 ms of loop time before the io_context is destroyed.
  io.run_for(std::chrono::milliseconds(50));
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper of the two middle values; an empty vector gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int rounds = 5;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    // --json is checked before the value check, so it also works as the last argument. A trailing
    // --mib or --rounds is ignored, as is any unknown argument.
    if (std::string(argv[i]) == "--json") json = true;
    if (i + 1 >= argc) break;
    if (std::string(argv[i]) == "--mib") mib = std::stoull(argv[++i]);
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[++i]);
  }
  // 256 MiB becomes 268435456 bytes.
  const std::uint64_t bytes = mib << 20;
  auto dir = std::filesystem::temp_directory_path() / "corvane-yamux-bench";
  testing::makeLocalhostCert(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // One server, serving TLS with the generated certificate, for every run of both clients.
  testing::PeerProcess peer({YAMUX_PEER, "serve", "-tls=" + cert + "," + key});
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->load_verify_file(cert);
  tls->set_verify_mode(asio::ssl::verify_peer);

  if (!json) {
    std::printf("one stream, %llu MiB per run over loopback TLS, median of %d interleaved rounds\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("%-5s %-22s %10s %14s\n", "dir", "client", "MB/s", "CPU s/GiB");
  }
  // All upload rounds run first, then all download rounds. Within each round this client runs
  // before the Go one.
  for (bool up : {true, false}) {
    std::vector<double> our_mbps, our_cpu, go_mbps, go_cpu;
    for (int r = 0; r < rounds; ++r) {
      Figure o = ours(peer.port(), tls, bytes, up);
      Figure g = goClient(peer.addr(), cert, bytes, up ? "up" : "down");
      // Any failed run ends the program with status 1.
      if (!o.ok || !g.ok) {
        std::fprintf(stderr, "run failed (ours %d, go %d)\n", o.ok, g.ok);
        return 1;
      }
      our_mbps.push_back(o.mbps);
      our_cpu.push_back(o.cpu_per_gib);
      go_mbps.push_back(g.mbps);
      go_cpu.push_back(g.cpu_per_gib);
      if (json) {
        for (auto [impl, f] : {std::pair{"corvane", o}, std::pair{"go", g}}) {
          std::printf(
              "{\"dir\":\"%s\",\"round\":%d,\"impl\":\"%s\",\"mib\":%llu,\"mb_per_sec\":%.1f,"
              "\"cpu_s_per_gib\":%.3f}\n",
              up ? "up" : "down", r + 1, impl, static_cast<unsigned long long>(mib), f.mbps,
              f.cpu_per_gib);
        }
        std::fflush(stdout);
      }
    }
    if (json) continue;
    const char* d = up ? "up" : "down";
    std::printf("%-5s %-22s %10.0f %14.3f\n", d, "corvane (C++)", median(our_mbps),
                median(our_cpu));
    std::printf("%-5s %-22s %10.0f %14.3f\n", d, "Go reference yamux", median(go_mbps),
                median(go_cpu));
    // Ratios of the medians. Throughput above 1 means faster than Go; CPU above 1 means more CPU
    // per GiB than Go.
    std::printf("%-5s throughput x%.2f, CPU per GiB x%.2f of Go's\n", d,
                median(our_mbps) / median(go_mbps), median(our_cpu) / median(go_cpu));
  }
  return 0;
}
