#pragma once
// Replaces every known secret in a text by "[secret NAME]", from fingerprints alone.
//
// A probe every kStride bytes tags the kWindow bytes under it (one multiply-and-shift mix) and
// tests the tag in a bit filter that stays in the first-level cache; only a tag in the filter
// is looked up in the table of anchors, and only an anchor found there costs a MAC of the
// candidate. So the cost per byte is a third of a mix and a bit test whatever the number of
// secrets, and a secret that is absent costs nothing more.
//
//   auto m = Matcher::build(keys, known);
//   m->maskText(line);                     // a log line
//   m->maskJson(answer);                   // a protocol line: only inside its strings
//   MaskStream s(m);  s.feed(a, out);  s.feed(b, out);  s.finish(out);   // a value split over
//                                                                        // a and b is masked

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/fingerprint.hpp"

namespace corvane::secrets {

// Bytes [start, end) of a text hold a form of secret `secret`.
struct Region {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t secret = 0;
};

class Matcher {
 public:
  static std::shared_ptr<const Matcher> build(const Keys& keys, std::vector<Known> known);

  // Whether there is anything to mask at all.
  bool empty() const { return forms_.empty(); }
  // Known secrets too short to be masked.
  std::size_t tooShort() const { return too_short_; }
  // Known secrets that are masked.
  std::size_t masked() const { return masked_; }
  std::size_t maxLength() const { return max_length_; }

  // Masks `text` in place; whether anything was replaced.
  bool maskText(std::string& text) const;
  // Masks a JSON text in place, replacing only forms that lie wholly inside one of its
  // strings, so the text stays JSON whatever matched.
  bool maskJson(std::string& text) const;

  // The probes from `p` on that see every candidate whole: up to the end of `text` when
  // `final`, else only those whose longest form still fits. Confirmed forms are added to
  // `found`; returns the next probe position.
  std::size_t scan(std::string_view text, std::size_t p, bool final,
                   std::vector<Region>& found) const;
  // "[secret NAME]" for a region's secret.
  const std::string& label(std::size_t secret) const { return labels_[secret]; }

 private:
  explicit Matcher(const Keys& keys) : keys_(keys) {}
  void probe(std::string_view text, std::size_t p, std::uint32_t tag,
             std::vector<Region>& found) const;

  struct Form {
    Fingerprint fp;
    std::size_t secret;
  };
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t form = 0;    // index into forms_ + 1; 0 for an empty slot
    std::uint32_t offset = 0;  // of the anchor's window in its form
  };

  Keys keys_;
  std::vector<std::uint64_t> filter_;  // bit per tag & filter_mask_
  std::uint32_t filter_mask_ = 0;
  std::vector<Slot> table_;  // open addressing by tag, linear probing
  std::uint32_t table_mask_ = 0;
  std::vector<Form> forms_;
  std::vector<std::string> labels_;
  std::size_t max_length_ = 0;
  std::size_t too_short_ = 0;
  std::size_t masked_ = 0;
};

// Sorts `regions` and joins those that overlap, each keeping the first one's secret.
void mergeRegions(std::vector<Region>& regions);

// The matcher over a stream of chunks: holds back what a form that starts in it may still need
// from the next chunk, so a value split across chunks is masked like one within a chunk.
class MaskStream {
 public:
  explicit MaskStream(std::shared_ptr<const Matcher> matcher) : matcher_(std::move(matcher)) {}

  // Appends to `out` what can be let go of so far.
  void feed(std::string_view chunk, std::string& out);
  // The end of the stream: appends the rest.
  void finish(std::string& out);

 private:
  void emit(bool final, std::string& out);

  std::shared_ptr<const Matcher> matcher_;
  std::string held_;
  std::size_t next_ = 0;  // next probe, in held_
  std::vector<Region> found_;
};

}  // namespace corvane::secrets
