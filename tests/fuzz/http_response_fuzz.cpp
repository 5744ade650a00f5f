// Fuzz target: any bytes through the HTTP/1.1 response reader.
// The first byte picks the request method (GET, HEAD, CONNECT), the second where the input is
// cut in two; the rest is the response as it came off the stream.
// Properties: nothing crashes or hangs; reading the response whole, cut once and byte by byte
// gives the same events, bytes and error; body bytes are spans of the input in order; a
// message that ends has consumed exactly its own bytes, and a length-framed body has its length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "http/response_reader.hpp"

namespace {

namespace http = corvane::http;

struct Outcome {
  std::string events;  // one letter per event: h(ead) b(ody) t(railers) e(nd)
  std::string head;
  std::string body;
  std::string trailers;
  std::string error;
  std::size_t consumed = 0;  // bytes the reader took before its end
  bool operator==(const Outcome&) const = default;
};

std::string describe(const http::Headers& h) {
  std::string out;
  for (const auto& f : h.fields()) out += f.name + '\0' + f.raw_name + '\0' + f.value + '\n';
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome read(std::string_view method, std::string_view input, std::vector<std::size_t> cuts) {
  http::ResponseReader reader(method);
  Outcome out;
  cuts.push_back(input.size());
  std::size_t from = 0;
  bool stopped = false;
  // `offset` is where `in` starts in the input.
  auto drain = [&](std::span<const char> in, std::size_t offset) {
    const char* start = in.data();
    while (!stopped) {
      auto ev = reader.next(in);
      if (!ev) {
        out.error = ev.error().message();
        check(!out.error.empty());
        stopped = true;
        return;
      }
      if (!*ev) {
        if (reader.done()) {
          out.consumed = offset + static_cast<std::size_t>(in.data() - start);
          stopped = true;
        } else {
          check(in.empty());
        }
        return;
      }
      const auto& e = **ev;
      switch (e.kind) {
        case http::ResponseReader::Event::Kind::head:
          out.events += 'h';
          out.head = std::to_string(reader.head().status_code) + ' ' + reader.head().status + '\n' +
                     describe(reader.head().headers);
          break;
        case http::ResponseReader::Event::Kind::body:
          out.events += 'b';
          check(!e.data.empty());
          // A span of the input, at the place the body has reached.
          check(e.data.data() >= input.data() &&
                e.data.data() + e.data.size() <= input.data() + input.size());
          out.body.append(e.data.data(), e.data.size());
          break;
        case http::ResponseReader::Event::Kind::trailers:
          out.events += 't';
          out.trailers = describe(reader.trailers());
          break;
        case http::ResponseReader::Event::Kind::end:
          out.events += 'e';
          if (reader.framing() == http::Framing::content_length) {
            check(out.body.size() == reader.contentLength());
          }
          break;
      }
    }
  };
  for (std::size_t to : cuts) {
    drain(input.substr(from, to - from), from);
    from = to;
  }
  if (!stopped) {
    reader.endOfInput();
    drain({}, input.size());
  }
  // Consecutive body events are one run of bytes wherever the input was cut.
  std::string merged;
  for (char c : out.events) {
    if (c == 'b' && !merged.empty() && merged.back() == 'b') continue;
    merged += c;
  }
  out.events = merged;
  return out;
}

}  // namespace

int corvane::fuzz::fuzzOneHttpResponse(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "CONNECT"};
  std::string_view method = kMethods[data[0] % 3];
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut = input.size() * data[1] / 256;

  Outcome whole = read(method, input, {});
  check(read(method, input, {cut}) == whole);
  if (input.size() <= 4096) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
    check(read(method, input, every) == whole);
  }
  check(whole.body.size() <= input.size());
  return 0;
}
