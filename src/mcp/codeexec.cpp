#include "mcp/codeexec.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "json/json.hpp"

namespace corvane::mcp {

namespace {

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.mcp.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::line_too_long:
        return "event stream: line longer than 8 MiB";
    }
    return "unknown event stream error";
  }
};

// Reads below this much room are not worth a round through the body: the buffer is compacted
// or grown first.
constexpr std::size_t kMinRead = 4096;

constexpr std::string_view kEventField = "event: ";
constexpr std::string_view kDataField = "data: ";

// The payload keys of the events whose payloads are taken apart by hand, so that large values
// (an image in a result bundle, a long output text) are moved rather than copied.
constexpr std::array<std::string_view, 2> kStreamKeys = {"name", "text"};
constexpr std::array<std::string_view, 2> kResultKeys = {"data", "execution_count"};

struct ReplyPayload {
  std::string Status;
  std::int64_t ExecutionCount = 0;

  static constexpr std::string_view jsonName = "reply";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("status", &ReplyPayload::Status),
        json::field("execution_count", &ReplyPayload::ExecutionCount),
    };
  }
};

struct DonePayload {
  std::int64_t Dropped = 0;

  static constexpr std::string_view jsonName = "done";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("dropped", &DonePayload::Dropped)};
  }
};

int payloadKey(const boost::json::key_value_pair& kv, const std::array<std::string_view, 2>& keys) {
  const std::string_view key(kv.key().data(), kv.key().size());
  return json::detail::matchKey(key, keys.data(), keys.size());
}

void applyStream(CodeExecResult& r, const boost::json::value& v) {
  if (v.is_null()) return;  // no name, no text
  if (!v.is_object()) return;
  const boost::json::string* name = nullptr;
  const boost::json::string* text = nullptr;
  for (const auto& kv : v.get_object()) {
    const int i = payloadKey(kv, kStreamKeys);
    if (i < 0 || kv.value().is_null()) continue;
    if (!kv.value().is_string()) return;  // the whole event is malformed
    (i == 0 ? name : text) = &kv.value().get_string();
  }
  if (text == nullptr) return;
  std::string& out = (name != nullptr && *name == "stderr") ? r.Stderr : r.Stdout;
  out.append(text->data(), text->size());
}

void applyDisplay(CodeExecResult& r, boost::json::value& v) {
  // A display is kept whole; one that is not an object (null included) shows nothing and
  // would not fit the result's shape.
  if (!v.is_object()) return;
  r.Displays.push_back(std::move(v.get_object()));
}

void applyResult(CodeExecResult& r, boost::json::value& v) {
  boost::json::object data;
  std::int64_t count = 0;
  if (v.is_object()) {
    for (auto& kv : v.get_object()) {
      const int i = payloadKey(kv, kResultKeys);
      if (i == 0) {
        if (kv.value().is_object()) {
          data = std::move(kv.value().get_object());
        } else if (kv.value().is_null()) {
          data.clear();
        } else {
          return;
        }
      } else if (i == 1) {
        if (!json::fromValue(kv.value(), count)) return;
      }
    }
  } else if (!v.is_null()) {
    return;
  }
  r.Result = std::move(data);
  if (count > 0) r.ExecutionCount = count;
}

void applyError(CodeExecResult& r, const boost::json::value& v) {
  CodeError e;
  if (!json::fromValue(v, e)) return;
  r.Error = std::move(e);
}

void applyReply(CodeExecResult& r, const boost::json::value& v) {
  ReplyPayload p;
  if (!json::fromValue(v, p)) return;
  r.Status = std::move(p.Status);
  // A reply without a count keeps the one its result event set.
  if (p.ExecutionCount > 0) r.ExecutionCount = p.ExecutionCount;
}

void applyDone(CodeExecResult& r, const boost::json::value& v) {
  DonePayload p;
  if (!json::fromValue(v, p)) return;
  r.Dropped = p.Dropped;
}

void applyEvent(CodeExecResult& r, std::string_view name, std::string_view data) {
  // Only the known kinds are worth parsing.
  enum Kind { stream, display, result, error, reply, done };
  Kind kind;
  if (name == "stream") {
    kind = stream;
  } else if (name == "display") {
    kind = display;
  } else if (name == "result") {
    kind = result;
  } else if (name == "error") {
    kind = error;
  } else if (name == "reply") {
    kind = reply;
  } else if (name == "done") {
    kind = done;
  } else {
    return;
  }
  auto parsed = json::parse(data);
  if (!parsed) return;  // a malformed payload is skipped, the stream goes on
  boost::json::value& v = *parsed;
  switch (kind) {
    case stream:
      applyStream(r, v);
      break;
    case display:
      applyDisplay(r, v);
      break;
    case result:
      applyResult(r, v);
      break;
    case error:
      applyError(r, v);
      break;
    case reply:
      applyReply(r, v);
      break;
    case done:
      applyDone(r, v);
      break;
  }
}

}  // namespace

const boost::system::error_category& streamCategory() {
  static const StreamCategory category;
  return category;
}

// ---------------------------------------------------------------------------------------------
// The fold

struct SseResultParser::State {
  // Unprocessed bytes are [begin, end); [begin, scanned) is known to hold no line feed.
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t scanned = 0;
  bool failed = false;

  std::string event;
  // The current data text. While a commit runs it may point into `buf` (a data line and its
  // blank line usually arrive together, so the payload is never copied out); before the
  // buffer can move it is copied to `data_store`.
  std::string_view data;
  bool data_in_buf = false;
  std::string data_store;

  CodeExecResult result;

  void keepData() {
    if (!data_in_buf) return;
    data_store.assign(data.data(), data.size());
    data = data_store;
    data_in_buf = false;
  }

  void dispatch() {
    // Data without an event name waits for the next named event.
    if (event.empty()) return;
    applyEvent(result, event, data);
    event.clear();
    data = {};
    data_in_buf = false;
    // A large payload's copy is not kept for the rest of the call.
    if (data_store.capacity() > kInitialLineBuffer) std::string().swap(data_store);
  }

  void line(std::string_view l) {
    if (l.empty()) {
      dispatch();
    } else if (l.starts_with(kEventField)) {
      event.assign(l.substr(kEventField.size()));
    } else if (l.starts_with(kDataField)) {
      // Data lines replace each other; they are not joined.
      data = l.substr(kDataField.size());
      data_in_buf = true;
    }
    // Comments, id and retry fields, and fields without the blank after the colon: ignored.
  }

  static std::string_view dropCR(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  void fail() {
    keepData();
    failed = true;
    begin = end = scanned = 0;
    buf.reset();
    cap = 0;
  }

  void lines() {
    const char* base = buf.get();
    while (scanned < end) {
      const void* lf = std::memchr(base + scanned, '\n', end - scanned);
      if (lf == nullptr) {
        scanned = end;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      if (at + 1 - begin > kMaxEventLine) return fail();
      line(dropCR(std::string_view(base + begin, at - begin)));
      begin = scanned = at + 1;
    }
    // The line still open can only end in a line feed, which would no longer fit.
    if (end - begin >= kMaxEventLine) return fail();
    keepData();
    if (begin == end) begin = end = scanned = 0;
  }

  void reserve() {
    if (buf == nullptr) {
      cap = kInitialLineBuffer;
      buf = std::make_unique_for_overwrite<char[]>(cap);
    }
    if (cap - end >= kMinRead) return;
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      scanned -= begin;
      begin = 0;
    }
    if (cap - end >= kMinRead || cap >= kMaxEventLine) return;
    const std::size_t grown = std::min(cap * 2, kMaxEventLine);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buf.get(), end);
    buf = std::move(bigger);
    cap = grown;
  }
};

SseResultParser::SseResultParser() : s_(std::make_unique<State>()) {}
SseResultParser::~SseResultParser() = default;
SseResultParser::SseResultParser(SseResultParser&&) noexcept = default;
SseResultParser& SseResultParser::operator=(SseResultParser&&) noexcept = default;

std::span<char> SseResultParser::prepare() {
  if (s_->failed) return {};
  s_->reserve();
  return {s_->buf.get() + s_->end, s_->cap - s_->end};
}

void SseResultParser::commit(std::size_t n) {
  if (s_->failed || n == 0) return;
  s_->end += std::min(n, s_->cap - s_->end);
  s_->lines();
}

void SseResultParser::feed(std::string_view bytes) {
  while (!bytes.empty() && !s_->failed) {
    auto room = prepare();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

bool SseResultParser::failed() const { return s_->failed; }

Reply<CodeExecResult> SseResultParser::finish(std::optional<Error> read_error) {
  State& s = *s_;
  if (!s.failed && s.end > s.begin) {
    // The last line may end with the stream instead of a line feed.
    s.line(State::dropCR(std::string_view(s.buf.get() + s.begin, s.end - s.begin)));
    s.begin = s.end = s.scanned = 0;
  }
  s.dispatch();
  CodeExecResult& r = s.result;
  if (r.Status.empty()) r.Status = r.Error ? "error" : "incomplete";
  if (s.failed) read_error = Error(StreamErrc::line_too_long);
  Reply<CodeExecResult> out(std::move(r), std::move(read_error));
  s_ = std::make_unique<State>();
  return out;
}

Reply<CodeExecResult> parseSSEResult(std::string_view stream) {
  SseResultParser parser;
  parser.feed(stream);
  return parser.finish();
}

// ---------------------------------------------------------------------------------------------
// Context ids

std::string newContextID() {
  std::array<unsigned char, 4> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "ctx-fallback";
    got += static_cast<std::size_t>(n);
  }
  return fmt::format("ctx-{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr signed char kInvalid = -1;
constexpr signed char kSkip = -2;  // CR, LF
constexpr signed char kPad = -3;   // '='

constexpr std::array<signed char, 256> makeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& c : t) c = kInvalid;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Walks `text` as standard Base64 with padding, CR and LF skipped. Writes the bytes to `out`
// when given. `canonical` tells whether encoding the bytes again gives `text` back (no line
// breaks, no stray bits after the last byte), so a caller may reuse the text as it is.
bool walkBase64(std::string_view text, std::string* out, bool& canonical) {
  canonical = true;
  std::uint32_t acc = 0;
  int n = 0;  // sextets in the current quantum
  std::size_t i = 0;
  const auto put = [&](std::uint32_t byte) {
    if (out != nullptr) out->push_back(static_cast<char>(byte & 0xff));
  };
  for (; i < text.size(); ++i) {
    const signed char c = kDecode[static_cast<unsigned char>(text[i])];
    if (c >= 0) {
      acc = (acc << 6) | static_cast<std::uint32_t>(c);
      if (++n == 4) {
        put(acc >> 16);
        put(acc >> 8);
        put(acc);
        acc = 0;
        n = 0;
      }
      continue;
    }
    if (c == kSkip) {
      canonical = false;
      continue;
    }
    if (c != kPad || n < 2) return false;
    break;
  }
  if (i == text.size()) return n == 0;  // a quantum without its padding is incomplete
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  ++i;
  if (n == 2) {
    while (i < text.size() && kDecode[static_cast<unsigned char>(text[i])] == kSkip) {
      canonical = false;
      ++i;
    }
    if (i == text.size() || text[i] != '=') return false;
    ++i;
    put(acc >> 4);
    if ((acc & 0xf) != 0) canonical = false;
  } else {
    put(acc >> 10);
    put(acc >> 2);
    if ((acc & 0x3) != 0) canonical = false;
  }
  for (; i < text.size(); ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] != kSkip) return false;
    canonical = false;
  }
  return true;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  bool canonical = false;
  if (!walkBase64(text, &out, canonical)) return Error("illegal base64 data");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// ---------------------------------------------------------------------------------------------
// Images

namespace {

// The bundles images are taken from, in order: the result itself, then each display's `data`.
template <class R, class F>
void forEachBundle(R& r, F&& f) {
  if (!r.Result.empty()) f(r.Result);
  for (auto& display : r.Displays) {
    auto it = display.find("data");
    if (it != display.end() && it->value().is_object()) f(it->value().get_object());
  }
}

// The image's Base64 as image content carries it: the value itself when it is already in
// that form, else the bytes it decodes to, encoded afresh. None when it is not Base64.
std::optional<std::string> imageData(const boost::json::string& value) {
  const std::string_view text(value.data(), value.size());
  bool canonical = false;
  if (!walkBase64(text, nullptr, canonical)) return std::nullopt;
  if (canonical) return std::string(text);
  auto bytes = base64Decode(text);
  return base64Encode(*bytes);
}

}  // namespace

std::vector<RenderableImage> extractRenderableImages(CodeExecResult& result) {
  std::vector<RenderableImage> images;
  forEachBundle(result, [&](boost::json::object& bundle) {
    for (std::string_view type : kRenderableImageTypes) {
      if (images.size() >= kMaxInlineImages) return;
      auto it = bundle.find(type);
      if (it == bundle.end() || !it->value().is_string() || it->value().get_string().empty()) {
        continue;
      }
      auto data = imageData(it->value().get_string());
      if (!data) continue;  // stays in the JSON as it came
      images.push_back(RenderableImage{std::string(type), std::move(*data)});
      it->value() = fmt::format("<{} rendered as image #{}>", type, images.size());
    }
  });
  const std::int64_t present = countImageBundles(result);
  if (static_cast<std::int64_t>(images.size()) < present) {
    result.Stdout += fmt::format(
        "\n[qo-sandbox] {} of {} images rendered inline; the rest are referenced in JSON but not "
        "attached as content.\n",
        images.size(), present);
  }
  return images;
}

std::int64_t countImageBundles(const CodeExecResult& result) {
  std::int64_t n = 0;
  forEachBundle(result, [&](const boost::json::object& bundle) {
    for (std::string_view type : kRenderableImageTypes) {
      auto it = bundle.find(type);
      if (it != bundle.end() && it->value().is_string() && !it->value().get_string().empty()) ++n;
    }
  });
  return n;
}

}  // namespace corvane::mcp
