#pragma once
// Stateful code execution, client side: the runtime answers an execution with a stream of
// Server-Sent Events, which is folded into one CodeExecResult as it arrives, and the PNG and
// JPEG images in that result are lifted out as inline image content.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "mcp/records.hpp"

namespace corvane::mcp {

enum class StreamErrc {
  line_too_long = 1,  // an event-stream line above kMaxEventLine with its line end
};

const boost::system::error_category& streamCategory();

inline boost::system::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), streamCategory()};
}

// One event may carry a whole image, so a line may be long; the buffer starts small and
// doubles up to this bound, which also bounds what one hostile line can cost.
inline constexpr std::size_t kInitialLineBuffer = 64 * 1024;
inline constexpr std::size_t kMaxEventLine = 8 * 1024 * 1024;

// The event-stream fold, without any I/O: bytes go in (best read straight into prepare()),
// complete lines are applied at once, and finish() hands back the result. Output text is
// appended to the result as it arrives; one event's data is held only until its dispatch.
class SseResultParser {
 public:
  SseResultParser();
  ~SseResultParser();
  SseResultParser(SseResultParser&&) noexcept;
  SseResultParser& operator=(SseResultParser&&) noexcept;

  // Room to read the next bytes into; never empty unless the parser has failed.
  std::span<char> prepare();
  // Takes `n` bytes written at the start of prepare()'s span.
  void commit(std::size_t n);
  // Copies `bytes` in; for callers whose bytes are already elsewhere.
  void feed(std::string_view bytes);

  // Whether a line grew past kMaxEventLine; the rest of the stream is then ignored.
  bool failed() const;

  // The end of the stream, normal (no error) or not: a last line without a line end is still
  // applied (unless the stream failed on a long line), the pending event is dispatched and
  // the status defaulted. The error returned is `read_error`, else the long-line error.
  Reply<CodeExecResult> finish(std::optional<Error> read_error = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads `body` to its end (or until `ctx` is cancelled) and folds it. The read error, if any,
// is returned unchanged beside what had arrived. The body is not closed.
boost::asio::awaitable<Reply<CodeExecResult>> parseSSEResult(http::Body& body, ContextPtr ctx);
// The same over a stream held whole.
Reply<CodeExecResult> parseSSEResult(std::string_view stream);

// "ctx-" and 8 lowercase hex digits from the secure random source; "ctx-fallback" when that
// source fails.
std::string newContextID();

// Image types lifted out of results, in the order they are taken from one bundle.
inline constexpr std::string_view kRenderableImageTypes[] = {"image/png", "image/jpeg"};
// Bounds the size of one tool result; the rest stay as Base64 text in the JSON.
inline constexpr std::size_t kMaxInlineImages = 8;

struct RenderableImage {
  std::string mime_type;
  // The image bytes in standard Base64, as image content carries them.
  std::string data;

  friend bool operator==(const RenderableImage&, const RenderableImage&) = default;
};

// Takes up to kMaxInlineImages PNG and JPEG values from the result bundle and the displays'
// `data` bundles, replacing each with "<type rendered as image #n>", and appends a note to
// Stdout when some image values were left behind. Changes `result` in place.
std::vector<RenderableImage> extractRenderableImages(CodeExecResult& result);

// The image values present: every renderable type holding a non-empty string in the result
// bundle or a display's `data` bundle, placeholders included.
std::int64_t countImageBundles(const CodeExecResult& result);

// Standard Base64 (RFC 4648, "=" padding), decoding with CR and LF ignored. Exposed for the
// tests; none of these allocate beyond their output.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace corvane::mcp

template <>
struct boost::system::is_error_code_enum<corvane::mcp::StreamErrc> : std::true_type {};
