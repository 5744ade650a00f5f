/*
 * Converts a host name to its ASCII form. asciiHost splits it at dots and decodes each label's
 * UTF-8 bytes into code points. It keeps labels that are all ASCII as they are and replaces the
 * others with "xn--" followed by punycode's encoding of their code points.
 */
#include "text/ascii_host.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane::text {
namespace {

// Punycode (RFC 3492) of one label's code points.
std::string punycode(const std::vector<char32_t>& cps) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  // Digit values 0–25 map to 'a'–'z' and 26–35 to '0'–'9', so 27 gives '1'.
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  // Rescales bias after each encoded delta: the first is divided by damp, later ones by 2.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  // Basic code points are copied first; b counts them and h counts the code points handled so far.
  std::uint32_t b = static_cast<std::uint32_t>(out.size()), h = b;
  if (b > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  // Each round encodes every occurrence of the smallest code point m ≥ n, in label order, as a
  // variable-length delta.
  while (h < cps.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : cps) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::string asciiHost(std::string_view host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    std::vector<char32_t> cps;
    bool ascii = true;
    for (std::size_t i = 0; i < label.size();) {
      auto c = static_cast<unsigned char>(label[i]);
      char32_t cp;
      std::size_t len;
      if (c < 0x80) {
        cp = (c >= 'A' && c <= 'Z') ? c + 32 : c, len = 1;
      } else if ((c >> 5) == 6) {
        cp = c & 0x1f, len = 2;
      } else if ((c >> 4) == 14) {
        cp = c & 0x0f, len = 3;
      } else {
        cp = c & 0x07, len = 4;
      }
      // Continuation bytes are read only inside the label, so a sequence cut off at its end gives
      // a partial code point instead of reading past it.
      for (std::size_t k = 1; k < len && i + k < label.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(label[i + k]) & 0x3f);
      }
      if (cp >= 0x80) ascii = false;
      cps.push_back(cp);
      i += len;
    }
    // A dot goes before every label but the first, so empty labels from leading, doubled or
    // trailing dots are kept.
    if (!out.empty() || start > 0) out += '.';
    out += ascii ? std::string(label) : "xn--" + punycode(cps);
    if (dot == host.size()) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace corvane::text
