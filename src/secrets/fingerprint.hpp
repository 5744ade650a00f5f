#pragma once
// What the program keeps to recognise a secret without keeping the secret: for each form the
// value may take in a tool result (forms.hpp), its length, the anchor tags of its first
// windows and a keyed MAC of the whole form. All of it is keyed: without the key nothing in a
// fingerprint says anything about the value.
//
// Matching (matcher.hpp) looks at a window of kWindow bytes every kStride bytes of the text:
// any form of at least kMinMasked bytes then has one of its first kStride windows under a
// probe, so each form records the tags of those. A tag that hits is confirmed by the MAC of
// the whole candidate, so a tag collision costs one MAC and never masks the wrong bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corvane::secrets {

// Values shorter than this are not masked: too many innocent outputs hold any short string.
inline constexpr std::size_t kMinMasked = 8;
// The anchor window and the distance between probes; kWindow + kStride - 1 == kMinMasked, so
// every form has kStride whole windows at its start.
inline constexpr std::size_t kWindow = 6;
inline constexpr std::size_t kStride = 3;
static_assert(kWindow + kStride - 1 == kMinMasked);

inline constexpr std::size_t kKeyBytes = 32;
using Key = std::array<unsigned char, kKeyBytes>;
using Mac = std::array<unsigned char, 16>;

// The key, split for its two uses: a fast keyed mix for the anchor tags, and HMAC-SHA-256
// (under a key derived apart) to confirm a whole form.
class Keys {
 public:
  explicit Keys(const Key& key);

  // The tag of the kWindow bytes at `p`.
  std::uint32_t anchor(const char* p) const {
    std::uint64_t w = 0;
    __builtin_memcpy(&w, p, kWindow);
    w = (w ^ mix_in_) * mix_mul_;
    w ^= w >> 31;
    w *= 0x9e3779b97f4a7c15ULL;
    return static_cast<std::uint32_t>(w >> 32);
  }
  Mac mac(std::string_view bytes) const;

 private:
  std::uint64_t mix_in_ = 0;
  std::uint64_t mix_mul_ = 1;  // odd
  std::array<unsigned char, 32> mac_key_{};
};

struct Fingerprint {
  std::uint32_t length = 0;
  std::array<std::uint32_t, kStride> anchors{};  // tags of the windows at offsets 0..kStride-1
  Mac mac{};
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// One known secret: its name as results show it ("[secret NAME]") and its forms' fingerprints;
// none for a value too short to mask, which is still counted.
struct Known {
  std::string name;
  bool too_short = false;
  std::vector<Fingerprint> forms;
};

Fingerprint fingerprintOf(const Keys& keys, std::string_view form);
// Every form of `value` fingerprinted, or a too-short entry.
Known fingerprint(const Keys& keys, std::string name, std::string_view value);

// A fresh random key.
Result<Key> newKey();

}  // namespace corvane::secrets
