// Fuzz target: broker bytes alone into a client session that has three streams open, and
// every twelve bytes through the header codec. The first byte picks where the input is cut in
// two; the rest is what the broker sent.
// Properties: nothing crashes or leaks; a header that decodes encodes back to its bytes; the
// session ends in the same state (closed or not and why, the frames it queued, the bytes and
// the end each stream reads) whether the bytes come whole, cut once or one at a time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "tunnel/yamux/core.hpp"

namespace {

namespace yamux = corvane::tunnel::yamux;
using Bytes = std::span<const std::byte>;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the session made of the broker's bytes, as text that compares whole.
std::string outcome(const std::vector<Bytes>& pieces) {
  yamux::Config cfg;
  cfg.accept_backlog = 4;
  yamux::TimePoint now{};
  yamux::SessionCore core(cfg, now);
  std::vector<yamux::StreamId> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = core.openStream(now);
    check(!r.wait && !r.error);
    ids.push_back(r.id);
  }
  for (Bytes piece : pieces) core.receive(piece);

  std::string out = core.closed() ? "closed: " + core.closeReason().message() : "open";
  out += "\nstreams " + std::to_string(core.streamCount()) + "\nout ";
  for (auto span : core.takeOutput(now)) {
    out.append(reinterpret_cast<const char*>(span.data()), span.size());
  }
  core.outputDone(true);
  std::vector<std::byte> buf(64 * 1024);
  for (auto id : ids) {
    out += "\nstream " + std::to_string(id) + ' ';
    for (;;) {
      auto r = core.read(id, buf);
      if (r.wait()) {
        check(core.abandonRead(id) == 0);
        break;
      }
      if (r.error) {
        out += "end " + r.error.message();
        break;
      }
      check(r.n <= buf.size());
      out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
  }
  return out;
}

}  // namespace

int corvane::fuzz::fuzzOneYamuxFrame(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes input(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  const std::size_t cut = input.size() * data[0] / 256;

  for (std::size_t at = 0; at + yamux::kHeaderSize <= input.size(); at += yamux::kHeaderSize) {
    auto bytes = input.subspan(at).first<yamux::kHeaderSize>();
    auto d = yamux::decode(bytes);
    if (d.error) {
      check(!yamux::describe(*d.error).empty());
      continue;
    }
    auto back = yamux::encode(d.header);
    check(std::memcmp(back.data(), bytes.data(), yamux::kHeaderSize) == 0);
  }

  const std::string whole = outcome({input});
  check(outcome({input.first(cut), input.subspan(cut)}) == whole);
  if (input.size() <= 4096) {
    std::vector<Bytes> every;
    for (std::size_t i = 0; i < input.size(); ++i) every.push_back(input.subspan(i, 1));
    check(outcome(every) == whole);
  }
  return 0;
}
