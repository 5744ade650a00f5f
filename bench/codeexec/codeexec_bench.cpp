// One code execution's answer, folded the way the code_exec tool does it: the event stream
// read in 64 KiB pieces into the fold, the images lifted out, the result written as indented
// JSON. The stream holds one display with an 8 MiB PNG line and 10,000 small output events.
// Prints one JSON line: MB/s of stream, CPU per call, and the peak RSS of the calls beside the
// RSS before the first one (the stream itself is held in memory throughout). The floor, measured
// in the same run: one memcpy of the stream into a buffer already in memory, the least any
// reader of it can do.
//
//   codeexec_bench [iterations]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "json/json.hpp"
#include "mcp/codeexec.hpp"
#include "platform/codeexec.hpp"

namespace http = corvane::http;
namespace mcp = corvane::mcp;
namespace platform = corvane::platform;
namespace json = corvane::json;

namespace {

constexpr std::size_t kRead = 64 * 1024;
constexpr int kStreamEvents = 10000;

std::string makeStream() {
  std::string s;
  const auto output = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      s += "event: stream\ndata: {\"name\":\"";
      s += i % 10 == 0 ? "stderr" : "stdout";
      s += "\",\"text\":\"step " + std::to_string(i) + ": loss=0.1234 acc=0.9876\\n\"}\n\n";
    }
  };
  output(0, kStreamEvents / 2);
  // The largest PNG whose display line still fits in 8 MiB with its line feed.
  const std::string head =
      "data: {\"data\":{\"text/plain\":\"<Figure size 640x480>\",\"image/png\":\"";
  const std::string tail = "\"},\"metadata\":{}}";
  const std::size_t room = http::kMaxEventLine - 1 - head.size() - tail.size();
  std::string png(room / 4 * 3, '\0');
  std::mt19937_64 rng(42);
  for (auto& c : png) c = static_cast<char>(rng());
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);
  s += "event: display\n" + head + mcp::base64Encode(png) + tail + "\n\n";
  output(kStreamEvents / 2, kStreamEvents);
  s += "event: result\ndata: {\"data\":{\"text/plain\":\"0.9876\"},\"execution_count\":7}\n\n";
  s += "event: reply\ndata: {\"status\":\"ok\",\"execution_count\":7}\n\n";
  s += "event: done\ndata: {\"dropped\":0}\n\n";
  return s;
}

// "VmRSS" or "VmHWM" of /proc/self/status, in KiB.
long statusKiB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kib;
}

// Starts the peak-RSS mark afresh, so building the stream does not count.
void resetPeakRSS() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string stream = makeStream();
  std::string floor_copy(stream.size(), '\0');  // in memory before the base is taken
  resetPeakRSS();
  const long base_rss = statusKiB("VmRSS");

  std::size_t out_bytes = 0;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int it = 0; it < iterations; ++it) {
    platform::SseResultParser parser;
    for (std::size_t at = 0; at < stream.size();) {
      auto room = parser.prepare();
      const std::size_t n = std::min({room.size(), kRead, stream.size() - at});
      std::memcpy(room.data(), stream.data() + at, n);
      parser.commit(n);
      at += n;
    }
    auto folded = parser.finish();
    if (!folded) {
      std::fprintf(stderr, "fold failed: %s\n", folded.error().message().c_str());
      return 1;
    }
    platform::CodeExecResult& result = *folded;
    result.ContextID = "ctx-0123abcd";
    auto images = mcp::extractRenderableImages(result);
    const std::string text = json::marshalIndent(result);
    if (images.size() != 1 || result.Stdout.empty()) {
      std::fprintf(stderr, "unexpected result\n");
      return 1;
    }
    out_bytes += text.size() + images[0].data.size();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const long max_rss = statusKiB("VmHWM");

  const auto f0 = std::chrono::steady_clock::now();
  for (int it = 0; it < iterations; ++it) {
    std::memcpy(floor_copy.data(), stream.data(), stream.size());
    asm volatile("" : : "r"(floor_copy.data()) : "memory");  // the copy is used
  }
  const double floor_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();

  const double mb = static_cast<double>(stream.size()) * iterations / 1e6;
  std::printf(
      "{\"impl\":\"corvane\",\"stream_bytes\":%zu,\"iterations\":%d,\"mb_per_sec\":%.1f,"
      "\"cpu_ms_per_call\":%.2f,\"base_rss_kb\":%ld,\"max_rss_kb\":%ld,\"out_bytes\":%zu,"
      "\"floor_mb_per_sec\":%.1f,\"floor_ms_per_call\":%.3f}\n",
      stream.size(), iterations, mb / wall, cpu * 1e3 / iterations, base_rss, max_rss,
      out_bytes / iterations, mb / floor_wall, floor_wall * 1e3 / iterations);
  return 0;
}
