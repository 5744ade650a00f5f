// Start-up time of short commands, side by side: each command is started with posix_spawn
// (a vfork-style clone, so the launcher adds next to nothing) and timed from just before the
// spawn to the return of wait4, output to /dev/null. Runs are interleaved command by command
// (A B C A B C ...) so that machine noise hits every command alike. Prints one JSON line per
// command and round: median, p10 and p90 wall time, median CPU time and the peak RSS of the
// child, in microseconds and KiB.
//
//   startup_bench [--runs N] [--rounds R] -- NAME CMD [ARGS...] [:: NAME CMD [ARGS...]]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<char*> argv;  // null-terminated
  std::vector<double> wall_us, cpu_us;
  long max_rss_kb = 0;
  int bad_exit = 0;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "startup_bench: %s\n", msg.c_str());
  std::exit(2);
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void runOnce(Command& c, posix_spawn_file_actions_t* actions) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, c.argv[0], actions, nullptr, c.argv.data(), environ)) {
    die(c.name + ": spawn: " + std::strerror(err));
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  const auto t1 = std::chrono::steady_clock::now();
  c.wall_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  c.cpu_us.push_back(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec));
  c.max_rss_kb = std::max(c.max_rss_kb, ru.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++c.bad_exit;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200, rounds = 5;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) die("missing value for " + std::string(a));
    if (a == "--runs") {
      runs = std::atoi(argv[++i]);
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else {
      die("unknown option " + std::string(a));
    }
  }
  std::vector<Command> cmds;
  for (bool fresh = true; i < argc; ++i) {
    if (std::string_view(argv[i]) == "::") {
      fresh = true;
      continue;
    }
    if (fresh) {
      cmds.push_back({argv[i], {}, {}, {}});
      fresh = false;
    } else {
      cmds.back().argv.push_back(argv[i]);
    }
  }
  if (cmds.empty() || runs < 1 || rounds < 1) {
    die("usage: startup_bench [--runs N] [--rounds R] -- NAME CMD [ARGS...] [:: NAME CMD...]");
  }
  for (auto& c : cmds) {
    if (c.argv.empty()) die(c.name + ": no command");
    c.argv.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  for (auto& c : cmds) runOnce(c, &actions);  // warm the page cache and the loader
  for (int r = 1; r <= rounds; ++r) {
    for (auto& c : cmds) {
      c.wall_us.clear();
      c.cpu_us.clear();
      c.bad_exit = 0;
    }
    for (int k = 0; k < runs; ++k) {
      for (auto& c : cmds) runOnce(c, &actions);
    }
    for (auto& c : cmds) {
      std::printf(
          "{\"name\":\"%s\",\"round\":%d,\"runs\":%d,\"median_us\":%.1f,\"p10_us\":%.1f,"
          "\"p90_us\":%.1f,\"cpu_us\":%.1f,\"max_rss_kb\":%ld,\"bad_exits\":%d}\n",
          c.name.c_str(), r, runs, at(c.wall_us, 0.5), at(c.wall_us, 0.1), at(c.wall_us, 0.9),
          at(c.cpu_us, 0.5), c.max_rss_kb, c.bad_exit);
    }
    std::fflush(stdout);
  }
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
