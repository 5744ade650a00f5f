/*
 * Builds the keyed fingerprints: Keys derives the anchor mix words and an HMAC key from one random
 * key, fingerprintOf tags a form's first kStride windows and MACs it whole, and fingerprint does
 * that for each form formsOf gives. Fingerprints only match text scanned under Keys built from the
 * same key.
 */
#include "secrets/fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "secrets/forms.hpp"

namespace corvane::secrets {
namespace {

// HMAC-SHA-256 of `bytes` under `key`, whole.
std::array<unsigned char, 32> hmac(const unsigned char* key, std::size_t key_size,
                                   std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_size),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), &size);
  return out;
}

}  // namespace

Keys::Keys(const Key& key) {
  // Two keys derived apart, so the fast mix's words say nothing about the MAC's key.
  const auto mix = hmac(key.data(), key.size(), "corvane anchor tags");
  // Bytes 0..7 of the derived HMAC become the xor word and bytes 8..15 the multiplier.
  std::memcpy(&mix_in_, mix.data(), 8);
  std::memcpy(&mix_mul_, mix.data() + 8, 8);
  // Setting the low bit keeps the multiplier odd, so multiplying by it is a bijection on 64-bit
  // words.
  mix_mul_ |= 1;
  mac_key_ = hmac(key.data(), key.size(), "corvane form macs");
}

Mac Keys::mac(std::string_view bytes) const {
  const auto full = hmac(mac_key_.data(), mac_key_.size(), bytes);
  Mac out{};
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Fingerprint fingerprintOf(const Keys& keys, std::string_view form) {
  Fingerprint f;
  f.length = static_cast<std::uint32_t>(form.size());
  // Windows at offsets 0..kStride-1 reach kWindow + kStride - 1 bytes, which is kMinMasked, the
  // least length formsOf lets through.
  for (std::size_t j = 0; j < kStride; ++j) f.anchors[j] = keys.anchor(form.data() + j);
  f.mac = keys.mac(form);
  return f;
}

Known fingerprint(const Keys& keys, std::string name, std::string_view value) {
  Known k{std::move(name), value.size() < kMinMasked, {}};
  if (k.too_short) return k;
  for (const auto& form : formsOf(value)) k.forms.push_back(fingerprintOf(keys, form));
  return k;
}

Result<Key> newKey() {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error("no random bytes for the fingerprint key");
  }
  return key;
}

}  // namespace corvane::secrets
