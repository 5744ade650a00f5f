#pragma once
// The code tools' side of stateful code execution: fresh kernel context ids, and the PNG and
// JPEG images of a folded result lifted out as inline image content.

#include <boost/json/string.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/records.hpp"

namespace corvane::mcp {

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
  boost::json::string data;

  friend bool operator==(const RenderableImage&, const RenderableImage&) = default;
};

// Takes up to kMaxInlineImages PNG and JPEG values from the result bundle and the displays'
// `data` bundles, replacing each with "<type rendered as image #n>", and appends a note to
// Stdout when some image values were left behind. Changes `result` in place.
std::vector<RenderableImage> extractRenderableImages(platform::CodeExecResult& result);

// The image values present: every renderable type holding a non-empty string in the result
// bundle or a display's `data` bundle, placeholders included.
std::int64_t countImageBundles(const platform::CodeExecResult& result);

// Standard Base64 (RFC 4648, "=" padding), decoding with CR and LF ignored. Exposed for the
// tests; none of these allocate beyond their output.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace corvane::mcp
