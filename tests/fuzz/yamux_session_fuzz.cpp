// Fuzz target: the yamux session core fed an arbitrary mix of broker bytes and local
// calls. Whatever the broker sends, the session must neither crash nor grow without bound,
// and every payload it references must stay valid until written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz.hpp"
#include "tunnel/yamux/core.hpp"

using namespace corvane::tunnel::yamux;

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::span<const std::byte> take(std::size_t k) {
    k = std::min(k, n);
    std::span<const std::byte> s(reinterpret_cast<const std::byte*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

}  // namespace

int corvane::fuzz::fuzzOneYamuxSession(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  Config cfg;
  cfg.accept_backlog = 4;
  // Half the inputs run with receive-window tuning, its caps small enough to be reached.
  cfg.auto_tune_window = size % 2 == 1;
  cfg.max_tuned_stream_window = 4 * kInitialStreamWindow;
  cfg.session_window_budget = 6 * kInitialStreamWindow;
  TimePoint now{};
  SessionCore core(cfg, now);
  std::vector<StreamId> ids;
  std::vector<std::vector<std::byte>> write_bufs;  // kept alive until the session is gone
  std::vector<std::byte> read_buf(1024);
  std::vector<StreamId> woken;
  auto pick = [&](std::uint8_t b) { return ids.empty() ? StreamId{1} : ids[b % ids.size()]; };

  while (in.n > 0) {
    std::uint8_t op = in.byte();
    switch (op % 10) {
      case 0:
      case 1:  // broker bytes: the common case
        core.receive(in.take(in.byte() + 1u));
        break;
      case 2: {
        auto r = core.openStream(now);
        if (!r.wait && !r.error) ids.push_back(r.id);
        break;
      }
      case 3: {
        auto r = core.read(pick(in.byte()), std::span(read_buf).first(in.byte() % read_buf.size()));
        if (r.n > read_buf.size()) std::abort();
        break;
      }
      case 4: {
        auto& buf = write_bufs.emplace_back(std::size_t{in.byte()} * 64 + 1, std::byte{'w'});
        core.write(pick(in.byte()), buf);
        break;
      }
      case 5:
        core.closeStream(pick(in.byte()), now);
        break;
      case 6:
        core.resetStream(pick(in.byte()));
        break;
      case 7:
        core.release(pick(in.byte()));
        break;
      case 8: {
        // The connection takes everything queued: every span must be readable.
        for (auto sp : core.takeOutput(now)) {
          std::size_t sum = 0;
          for (std::byte b : sp) sum += std::to_integer<std::size_t>(b);
          if (sum > sp.size() * 255) std::abort();
        }
        core.outputDone(in.byte() % 8 != 0);
        break;
      }
      case 9: {
        // Milliseconds to minutes: round trips and consumption rates of every kind.
        const std::size_t a = in.byte(), b = in.byte();
        now += std::chrono::milliseconds(a * b * 16);
        core.setTime(now);
        core.onTimer(now);
        break;
      }
    }
    core.takeWakeups(woken);
    core.takeOpenSlotEvent();
    // Bounded: a stream per open, never more.
    if (core.streamCount() > ids.size() + 1) std::abort();
    if (core.tunedWindowTotal() > cfg.session_window_budget) std::abort();
  }
  (void)core.nextDeadline();
  return 0;
}
