#include "platform/codeexec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "json/json.hpp"

namespace corvane::platform {

namespace {

class ExecCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.platform.exec"; }
  std::string message(int ev) const override {
    switch (static_cast<ExecErrc>(ev)) {
      case ExecErrc::stream_too_large:
        return fmt::format("event stream: longer than {} MiB", kMaxExecStream >> 20);
      case ExecErrc::too_many_displays:
        return fmt::format("event stream: more than {} displays", kMaxDisplays);
    }
    return "unknown code execution error";
  }
};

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

const boost::system::error_category& execCategory() {
  static const ExecCategory category;
  return category;
}

SseResultParser::SseResultParser()
    : events_([this](std::string_view name, std::string_view data) { onEvent(name, data); }) {}

void SseResultParser::onEvent(std::string_view name, std::string_view data) {
  if (bound_) return;  // events that completed in the same read as the bound's
  if (name == "display" && result_.Displays.size() >= kMaxDisplays) {
    bound_ = ExecErrc::too_many_displays;
    return;
  }
  applyEvent(result_, name, data);
}

void SseResultParser::commit(std::size_t n) {
  if (failed()) return;
  if (n > kMaxExecStream - taken_) {
    // Nothing of the read that passes the bound is taken, so no event is cut short.
    bound_ = ExecErrc::stream_too_large;
  } else {
    taken_ += n;
    events_.commit(n);
  }
  if (bound_) events_.stop();
}

void SseResultParser::feed(std::string_view bytes) {
  while (!bytes.empty() && !failed()) {
    auto room = prepare();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

Reply<CodeExecResult> SseResultParser::finish(std::optional<Error> read_error) {
  auto long_line = events_.finish();
  CodeExecResult r = std::move(result_);
  result_ = CodeExecResult{};
  if (r.Status.empty()) r.Status = r.Error ? "error" : "incomplete";
  if (long_line) read_error = std::move(long_line);
  if (bound_) read_error = Error(*bound_);
  taken_ = 0;
  bound_.reset();
  return Reply<CodeExecResult>(std::move(r), std::move(read_error));
}

Reply<CodeExecResult> parseSSEResult(std::string_view stream) {
  SseResultParser parser;
  parser.feed(stream);
  return parser.finish();
}

}  // namespace corvane::platform
