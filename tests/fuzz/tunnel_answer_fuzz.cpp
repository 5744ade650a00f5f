// Fuzz target: any bytes as the broker's answer to a CONNECT or to the tunnel upgrade, through
// the reader both shells use. The first byte picks where the input is cut in two, the second
// how much of the status line is kept; the rest is what the broker sent.
// Properties: nothing crashes or leaks; the reader never takes a byte past the empty line that
// ends the answer, and takes every byte up to it; it keeps the first line, cut to its bound,
// and counts it whole; it takes whole input until a line ends; and it comes to the same
// answer whole, cut once or one byte at a time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "tunnel/answer.hpp"

namespace {

using corvane::tunnel::AnswerReader;
using Bytes = std::span<const std::byte>;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool done = false;
  std::size_t taken = 0;
  std::string status;
  std::size_t status_size = 0;
  bool accepted = false;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::size_t keep, const std::vector<Bytes>& pieces) {
  AnswerReader answer(keep);
  Outcome out;
  for (Bytes in : pieces) {
    while (!in.empty() && !answer.done()) {
      const auto upcoming = answer.upcoming();
      std::size_t n = answer.take(in);
      check(n > 0 && n <= in.size());
      check(answer.part() == upcoming);
      // Without a line feed the whole piece is part of the line.
      check(answer.lineEnded() == (static_cast<char>(in[n - 1]) == '\n'));
      check(answer.lineSize() >= n);
      in = in.subspan(n);
      out.taken += n;
    }
  }
  if (answer.done()) check(answer.take(Bytes()) == 0);
  out.done = answer.done();
  out.status = answer.status();
  out.status_size = answer.statusSize();
  out.accepted = answer.accepted();
  check(out.status.size() <= keep);
  return out;
}

// The answer as the protocol defines it, found the plain way.
Outcome expected(std::size_t keep, std::string_view in) {
  Outcome out;
  std::size_t lf = in.find('\n');
  std::string_view status = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
  out.status = std::string(status.substr(0, keep));
  out.status_size = status.size();
  // Yes only when the field after the first blank is "200" and a blank follows it.
  const std::size_t blank = out.status.find(' ');
  out.accepted = blank != std::string::npos && out.status.substr(blank + 1, 4) == "200 ";
  out.taken = in.size();
  for (std::size_t at = status.size(); lf != std::string_view::npos && at < in.size();) {
    lf = in.find('\n', at);
    if (lf == std::string_view::npos) break;
    std::string_view line = in.substr(at, lf + 1 - at);
    at = lf + 1;
    if (line == "\r\n" || line == "\n") {
      out.done = true;
      out.taken = at;
      break;
    }
  }
  return out;
}

}  // namespace

int corvane::fuzz::fuzzOneTunnelAnswer(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Bytes input(reinterpret_cast<const std::byte*>(text.data()), text.size());
  const std::size_t cut = input.size() * data[0] / 256;
  // The shells keep 64 KiB; a small bound reaches the cut-off with small inputs.
  const std::size_t keep = data[1] < 128 ? 64 * 1024 : data[1] % 64;

  const Outcome whole = read(keep, {input});
  check(whole == expected(keep, text));
  check(read(keep, {input.first(cut), input.subspan(cut)}) == whole);
  if (input.size() <= 4096) {
    std::vector<Bytes> every;
    for (std::size_t i = 0; i < input.size(); ++i) every.push_back(input.subspan(i, 1));
    check(read(keep, every) == whole);
  }
  return 0;
}
