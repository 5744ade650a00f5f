// Drives one MCP server over its standard input and output with tools/call round trips and
// prints one JSON line of figures: calls per second, p50/p99 latency, the server's CPU time
// per call (from /proc/PID/schedstat, in nanoseconds, so a short run is not rounded to clock
// ticks), its memory once initialized (after --settle-ms) and half-way through the measured
// calls (resident, anonymous resident and proportional set size), its peak, and the time from
// starting it to its answer to `initialize`.
//
//   mcp_bench_driver [--calls N] [--inflight K] [--warmup W] [--settle-ms S] [--pause-us P]
//                    [--tool NAME --args JSON --expect TEXT] -- server-command [args...]
//
// --pause-us makes the slow driver: one call at a time (it implies --inflight 1) with a pause
// of P microseconds after each answer, so the server falls asleep between calls and pays its
// wake-up and system calls on every one, as it does for an AI client at work.
//
// The client side is kept minimal (no JSON parsing beyond finding the id), so that the
// figures measure the server. By default every server sees the same requests: "add" with two
// integers ({"a": id, "b": 1}), answered with a "sum"; --tool calls another tool with fixed
// arguments, and every answer must hold the --expect text and no error flag.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "mcp_bench_driver: %s\n", msg.c_str());
  std::exit(1);
}

struct Server {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

Server spawn(char** argv) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[0], argv);
    std::perror("exec");
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) die("write to the server failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; dies if the server goes quiet for 30 s or ends.
  std::string_view next() {
    for (;;) {
      if (auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
        std::string_view line(buffer_.data() + start_, nl - start_);
        start_ = nl + 1;
        return line;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) die("the server stopped answering");
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) die("the server closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

struct Call {
  std::string tool;       // empty: "add" with the id as first addend
  std::string arguments;  // JSON object, for tool
  std::string expect = R"("sum")";
};
Call the_call;

std::string callRequest(long id) {
  if (!the_call.tool.empty()) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + the_call.tool + R"(","arguments":)" +
           the_call.arguments + "}}\n";
  }
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"add","arguments":{"a":)" + std::to_string(id) +
         R"(,"b":1}}})" + "\n";
}

long idOf(std::string_view line) {
  auto at = line.find(R"("id":)");
  if (at == std::string_view::npos) die("answer without an id: " + std::string(line));
  return std::strtol(line.data() + at + 5, nullptr, 10);
}

// CPU time of a live process and all its threads, in seconds: the scheduler's own account
// (nanoseconds) summed over /proc/PID/task/*/schedstat, or utime + stime in clock ticks where
// the kernel keeps no schedstat.
double cpuSeconds(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  double ns = 0;
  bool any = false;
  if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream sched(proc + "/task/" + e->d_name + "/schedstat");
      double on_cpu = 0;
      if (sched >> on_cpu) {
        ns += on_cpu;
        any = true;
      }
    }
    ::closedir(tasks);
  }
  if (any) return ns / 1e9;
  std::ifstream stat(proc + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS:"-style field of a live process, in KiB.
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// A field of /proc/PID/smaps_rollup ("Pss:"), in KiB.
long rollupKiB(pid_t pid, std::string_view field) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

struct Memory {
  long rss_kb = -1, anon_kb = -1, pss_kb = -1;
};

Memory memoryOf(pid_t pid) {
  return {statusKiB(pid, "VmRSS:"), statusKiB(pid, "RssAnon:"), rollupKiB(pid, "Pss:")};
}

long pause_us = 0;  // the slow driver's pause after each answer

// Runs `count` calls keeping `inflight` outstanding; fills latencies (microseconds) and, when
// asked, the server's memory half-way through, with the calls still in flight.
void runCalls(Server& s, LineReader& reader, long first_id, long count, long inflight,
              std::vector<double>* latencies, Memory* loaded = nullptr) {
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
  long next = 0, done = 0;
  std::string batch;
  for (; next < std::min(inflight, count); ++next) {
    sent[static_cast<std::size_t>(next)] = Clock::now();
    batch += callRequest(first_id + next);
  }
  writeAll(s.to, batch);
  while (done < count) {
    auto line = reader.next();
    const long id = idOf(line);
    if (line.find(the_call.expect) == std::string_view::npos ||
        line.find(R"("isError":true)") != std::string_view::npos) {
      die("unexpected answer: " + std::string(line));
    }
    const auto now = Clock::now();
    if (latencies) {
      latencies->push_back(std::chrono::duration<double, std::micro>(
                               now - sent[static_cast<std::size_t>(id - first_id)])
                               .count());
    }
    ++done;
    if (loaded && done == count / 2) *loaded = memoryOf(s.pid);
    if (pause_us > 0) ::usleep(static_cast<useconds_t>(pause_us));
    if (next < count) {
      sent[static_cast<std::size_t>(next)] = Clock::now();
      writeAll(s.to, callRequest(first_id + next));
      ++next;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 20000, inflight = 1, warmup = 2000, settle_ms = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) die("missing value for " + std::string(a));
    if (a == "--calls") {
      calls = std::atol(argv[++i]);
    } else if (a == "--inflight") {
      inflight = std::atol(argv[++i]);
    } else if (a == "--warmup") {
      warmup = std::atol(argv[++i]);
    } else if (a == "--pause-us") {
      pause_us = std::atol(argv[++i]);
    } else if (a == "--settle-ms") {
      settle_ms = std::atol(argv[++i]);
    } else if (a == "--tool") {
      the_call.tool = argv[++i];
    } else if (a == "--args") {
      the_call.arguments = argv[++i];
    } else if (a == "--expect") {
      the_call.expect = argv[++i];
    } else {
      die("unknown option " + std::string(a));
    }
  }
  if (i >= argc) die("usage: mcp_bench_driver [--calls N] [--inflight K] -- server-command...");
  ::signal(SIGPIPE, SIG_IGN);
  if (pause_us > 0) inflight = 1;

  const auto spawned = Clock::now();
  Server s = spawn(argv + i);
  LineReader reader(s.from);
  writeAll(
      s.to,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  if (reader.next().find(R"("protocolVersion")") == std::string_view::npos)
    die("initialize failed");
  const double init_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
  writeAll(s.to, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                 "\n");
  if (!the_call.tool.empty() && the_call.arguments.empty()) the_call.arguments = "{}";
  if (settle_ms > 0) ::usleep(static_cast<useconds_t>(settle_ms) * 1000);
  const long idle_hwm = statusKiB(s.pid, "VmHWM:");
  const Memory idle = memoryOf(s.pid);

  runCalls(s, reader, 1, warmup, inflight, nullptr);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(calls));
  const double cpu_before = cpuSeconds(s.pid);
  const auto start = Clock::now();
  Memory loaded;
  runCalls(s, reader, 1 + warmup, calls, inflight, &latencies, &loaded);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(s.pid) - cpu_before;

  ::close(s.to);
  int status = 0;
  rusage usage{};
  if (::wait4(s.pid, &status, 0, &usage) < 0) die("wait failed");

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * latencies.size()))];
  };
  std::printf(
      "{\"calls\":%ld,\"inflight\":%ld,\"seconds\":%.3f,\"calls_per_sec\":%.0f,\"p50_us\":%.1f,"
      "\"p99_us\":%.1f,\"cpu_us_per_call\":%.2f,\"pause_us\":%ld,\"idle_rss_kb\":%ld,"
      "\"idle_anon_kb\":%ld,\"idle_pss_kb\":%ld,\"idle_hwm_kb\":%ld,\"loaded_rss_kb\":%ld,"
      "\"loaded_anon_kb\":%ld,\"loaded_pss_kb\":%ld,\"max_rss_kb\":%ld,\"init_ms\":%.1f,"
      "\"exit\":%d}\n",
      calls, inflight, seconds, static_cast<double>(calls) / seconds, pct(0.50), pct(0.99),
      cpu * 1e6 / static_cast<double>(calls), pause_us, idle.rss_kb, idle.anon_kb, idle.pss_kb,
      idle_hwm, loaded.rss_kb, loaded.anon_kb, loaded.pss_kb, usage.ru_maxrss, init_ms,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
