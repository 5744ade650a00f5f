// Fuzz target: any bytes through the event-stream reader, then through the code-execution
// fold, the image extraction and the JSON writing of the result, as a tool call would.
// The first two bytes pick where the input is cut in two; the rest is the stream.
// Properties: nothing crashes, leaks or hangs; the reader hands out the same events whole and
// cut once, none of them with a line end in its name or data; an output event's payload folds
// the same read quickly as parsed; the stream folds to the same result whole, cut once and
// byte by byte; the status is never empty; at most eight images come out, each as canonical
// Base64 whose bytes encode back to it, and no more than the image values counted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "http/event_stream.hpp"
#include "json/json.hpp"
#include "mcp/codeexec.hpp"
#include "platform/codeexec.hpp"

namespace {

namespace http = corvane::http;
namespace mcp = corvane::mcp;
namespace platform = corvane::platform;
namespace json = corvane::json;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string describe(const platform::Reply<platform::CodeExecResult>& r) {
  std::string s = json::marshal(*r);
  if (!r) s += "\n" + r.error().message();
  return s;
}

// The events the reader hands out for `stream` fed in two pieces, each as name, NUL, data.
std::vector<std::string> events(std::string_view stream, std::size_t cut) {
  std::vector<std::string> out;
  http::EventStreamParser reader([&](std::string_view name, std::string_view data) {
    check(name.find('\n') == std::string_view::npos && data.find('\n') == std::string_view::npos);
    out.push_back(std::string(name) + '\0' + std::string(data));
  });
  reader.feed(stream.substr(0, cut));
  reader.feed(stream.substr(cut));
  if (auto e = reader.finish()) out.push_back(e->message());
  return out;
}

}  // namespace

int corvane::fuzz::fuzzOneSseParser(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut_hint = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = stream.empty() ? 0 : cut_hint % (stream.size() + 1);

  const auto all = events(stream, 0);
  check(all == events(stream, cut));
  // An output event's payload leaves the same result read quickly as parsed, and the quick way
  // leaves nothing behind where it gives up.
  for (const std::string& e : all) {
    const std::size_t nul = e.find('\0');
    if (nul == std::string::npos || e.compare(0, nul, "stream") != 0) continue;
    const std::string_view payload = std::string_view(e).substr(nul + 1);
    platform::CodeExecResult full;
    full.Stdout.push_back('o');
    full.Stderr.push_back('e');
    platform::CodeExecResult quick = full;
    if (!platform::detail::applyStreamQuickly(quick, payload)) {
      check(quick.Stdout == "o" && quick.Stderr == "e");
      platform::detail::applyStreamFully(quick, payload);
    }
    platform::detail::applyStreamFully(full, payload);
    check(quick.Stdout == full.Stdout && quick.Stderr == full.Stderr);
  }

  auto whole = platform::parseSSEResult(stream);
  const std::string want = describe(whole);

  platform::SseResultParser split;
  split.feed(stream.substr(0, cut));
  split.feed(stream.substr(cut));
  check(describe(split.finish()) == want);

  platform::SseResultParser bytewise;
  for (char c : stream) {
    auto room = bytewise.prepare();
    check(!room.empty());
    room[0] = c;
    bytewise.commit(1);
  }
  check(describe(bytewise.finish()) == want);

  platform::CodeExecResult& r = *whole;
  check(!r.Status.empty());
  const auto images = mcp::extractRenderableImages(r);
  check(images.size() <= mcp::kMaxInlineImages);
  check(static_cast<std::int64_t>(images.size()) <= mcp::countImageBundles(r));
  for (const auto& image : images) {
    const std::string_view data(image.data.data(), image.data.size());
    auto bytes = mcp::base64Decode(data);
    check(bytes.has_value());
    check(mcp::base64Encode(*bytes) == data);
  }
  // The result goes out as the tool writes it.
  check(!json::marshalIndent(r).empty());
  return 0;
}
