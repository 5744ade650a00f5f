#include "mcp/codeexec.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace corvane::mcp {

// ---------------------------------------------------------------------------------------------
// Context ids

std::string newContextID() {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "ctx-fallback";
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

// Every 12-bit value as its two digits.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr auto kPairs = makePairTable();

// Clean text is scanned and decoded in blocks of this many digits, a whole number of quanta.
constexpr std::size_t kBlock = 64;

// Whether the kBlock bytes at `p` are all Base64 digits. Written without branches, each test a
// byte mask, so that it compiles to vector compares (this form runs about 1.5x the speed of
// one folding the tests into a single flag).
bool cleanBlock(const unsigned char* p) {
  std::uint8_t ok = 0xff;
  for (std::size_t k = 0; k < kBlock; ++k) {
    const std::uint8_t c = p[k];
    const std::uint8_t letter = static_cast<std::uint8_t>((c | 0x20) - 'a') < 26 ? 0xff : 0;
    const std::uint8_t digit = static_cast<std::uint8_t>(c - '0') < 10 ? 0xff : 0;
    const std::uint8_t sign = (c == '+' || c == '/') ? 0xff : 0;
    ok &= letter | digit | sign;
  }
  return ok == 0xff;
}

// The length of the longest prefix of `text` made of whole blocks of Base64 digits (no line
// breaks, no padding): the bulk of an image, which needs none of the byte walk's cases.
std::size_t cleanPrefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (text.size() - i >= kBlock && cleanBlock(p + i)) i += kBlock;
  return i;
}

// Decodes `digits`, a whole number of quanta of Base64 digits only, onto the end of `out`.
void decodeClean(std::string_view digits, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + digits.size() / 4 * 3);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(digits.data());
  for (std::size_t i = 0; i < digits.size(); i += 4, o += 3) {
    const auto v = (static_cast<std::uint32_t>(kDecode[p[i]]) << 18) |
                   (static_cast<std::uint32_t>(kDecode[p[i + 1]]) << 12) |
                   (static_cast<std::uint32_t>(kDecode[p[i + 2]]) << 6) |
                   static_cast<std::uint32_t>(kDecode[p[i + 3]]);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
}

// Walks `text` as standard Base64 with padding, CR and LF skipped. Writes the bytes to `out`
// when given. `canonical` tells whether encoding the bytes again gives `text` back (no line
// breaks, no stray bits after the last byte), so a caller may reuse the text as it is.
bool walkBase64(std::string_view text, std::string* out, bool& canonical) {
  canonical = true;
  std::uint32_t acc = 0;
  int n = 0;  // sextets in the current quantum
  // Whole blocks of digits first; the byte walk takes the rest, from a quantum's start.
  std::size_t i = cleanPrefix(text);
  if (out != nullptr) decodeClean(text.substr(0, i), *out);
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
  // Two digits per lookup: three bytes are two 12-bit halves.
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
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

// The image's Base64 as image content carries it: the value itself, taken out of the tree,
// when it is already in that form, else the bytes it decodes to, encoded afresh. None (and
// the value left as it is) when it is not Base64.
std::optional<boost::json::string> imageData(boost::json::string& value) {
  const std::string_view text(value.data(), value.size());
  // The bulk of an image is digits only and needs none of the byte walk's cases; the rest
  // starts on a quantum's edge after digits only, so it alone decides.
  const std::size_t at = cleanPrefix(text);
  bool canonical = false;
  if (!walkBase64(text.substr(at), nullptr, canonical)) return std::nullopt;
  // Moved when the value lives in the default memory, as parsed answers do; copied out of
  // any other, which may end before the image does.
  if (canonical) return boost::json::string(std::move(value), boost::json::storage_ptr());
  auto bytes = base64Decode(text);
  return boost::json::string(base64Encode(*bytes));
}

}  // namespace

std::vector<RenderableImage> extractRenderableImages(platform::CodeExecResult& result) {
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

std::int64_t countImageBundles(const platform::CodeExecResult& result) {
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
