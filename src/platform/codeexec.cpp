#include "platform/codeexec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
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

// Reads a stream event's payload without building it, for the event a run sends most: an
// object whose "name" and "text" are strings. Gives up, leaving the event to applyStream, at
// anything else: another shape, a key of the two met twice (which one counts is the parsed
// object's business), a non-string value for one, a fraction (a number may be too large for a
// double, which fails the whole payload), more values than a parse may build, a syntax error.
class StreamPayloadReader : public json::ParseHandlerBase {
 public:
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) { return open(ec); }
  bool on_object_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ec_t& ec) { return depth_ == 0 ? giveUp(ec) : open(ec); }
  bool on_array_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t& ec) {
    if (!count(ec)) return false;
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    field_ = payloadKeyIndex(key_);
    key_.clear();
    if (field_ >= 0 && std::exchange(seen_[field_], true)) return giveUp(ec);
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t& ec) {
    if (depth_ == 0) return giveUp(ec);
    if (depth_ == 1 && field_ >= 0) {
      if (field_ == 1 && set_[0] && !direct_) {
        // The name came first, as it usually does: the text goes straight where it belongs.
        direct_ = value_[0] == "stderr" ? &r_.Stderr : &r_.Stdout;
        mark_ = direct_->size();
      }
      (field_ == 1 && direct_ ? *direct_ : value_[field_]).append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(sv_t s, std::size_t n, ec_t& ec) {
    if (!on_string_part(s, n, ec) || !count(ec)) return false;
    if (depth_ == 1 && field_ >= 0) {
      set_[field_] = true;
      field_ = -1;
    }
    return true;
  }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv_t, ec_t& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, sv_t, ec_t& ec) { return scalar(ec); }
  bool on_double(double, sv_t, ec_t& ec) { return giveUp(ec); }
  bool on_bool(bool, ec_t& ec) { return scalar(ec); }
  bool on_null(ec_t& ec) {
    if (depth_ == 0) return giveUp(ec);
    if (!count(ec)) return false;
    if (depth_ == 1) field_ = -1;  // a null name or text is no name or text
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  explicit StreamPayloadReader(CodeExecResult& r) : r_(r) {}

  // After a whole, successful parse: appends the text where its name sends it, unless it is
  // there already.
  void finish() {
    if (!set_[1] || direct_) return;
    std::string& out = set_[0] && value_[0] == "stderr" ? r_.Stderr : r_.Stdout;
    out += value_[1];
  }
  // After a parse that gave up: takes back what went straight to the result.
  void undo() {
    if (direct_) direct_->resize(mark_);
  }

 private:
  static int payloadKeyIndex(std::string_view key) {
    return json::detail::matchKey(key, kStreamKeys.data(), kStreamKeys.size());
  }
  bool count(ec_t& ec) { return ++values_ <= json::kMaxValues || giveUp(ec); }
  bool open(ec_t& ec) {
    // An object or array as the value of a name or text makes the event malformed.
    if (!count(ec) || (depth_ == 1 && field_ >= 0)) return giveUp(ec);
    ++depth_;
    return true;
  }
  bool scalar(ec_t& ec) {
    if (depth_ == 0 || (depth_ == 1 && field_ >= 0)) return giveUp(ec);
    return count(ec);
  }
  static bool giveUp(ec_t& ec) {
    ec = boost::json::error::exception;
    return false;
  }

  CodeExecResult& r_;
  std::string* direct_ = nullptr;  // where the text is being written, when the name came first
  std::size_t mark_ = 0;           // the size of *direct_ before
  int depth_ = 0;
  int field_ = -1;  // the key of the value at hand: 0 name, 1 text, -1 another
  std::array<bool, 2> seen_{};
  std::array<bool, 2> set_{};
  std::array<std::string, 2> value_;
  std::string key_;
  std::size_t values_ = 0;
};

}  // namespace

namespace detail {

bool applyStreamQuickly(CodeExecResult& r, std::string_view data) {
  boost::json::parse_options opts;
  opts.max_depth = json::kMaxDepth;
  opts.allow_invalid_utf8 = true;  // as json::parse, which the general way uses
  boost::json::basic_parser<StreamPayloadReader> p(opts, r);
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, data.data(), data.size(), ec);
  if (ec || used != data.size()) {
    p.handler().undo();
    return false;
  }
  p.handler().finish();
  return true;
}

void applyStreamFully(CodeExecResult& r, std::string_view data) {
  auto parsed = json::parse(data);
  if (parsed) applyStream(r, *parsed);
}

}  // namespace detail

namespace {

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
  if (kind == stream) {
    if (!detail::applyStreamQuickly(r, data)) detail::applyStreamFully(r, data);
    return;
  }
  auto parsed = json::parse(data);
  if (!parsed) return;  // a malformed payload is skipped, the stream goes on
  boost::json::value& v = *parsed;
  switch (kind) {
    case stream:  // taken above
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
