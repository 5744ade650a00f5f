#include "secrets/matcher.hpp"

#include <algorithm>
#include <bit>

namespace corvane::secrets {
namespace {

// The filter's size in bits: a few thousand anchors leave it mostly empty, and at 32 KiB it
// stays in the first-level cache beside the text.
constexpr std::size_t kMinFilterBits = std::size_t{1} << 18;

// A region's name as results show it, the name cut to safe characters, so that the label
// needs no escaping in any text it lands in (a JSON string at any depth, a log line).
std::string labelFor(std::string_view name) {
  std::string out = "[secret ";
  for (const char c : name.substr(0, 64)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    out += plain ? c : '_';
  }
  out += ']';
  return out;
}

// Where a JSON text stands at a byte: outside any string, inside one, just past a backslash,
// or inside the four digits of a \u escape.
class JsonCursor {
 public:
  // Moves to `to`; false if a string ended on the way.
  bool advance(std::string_view text, std::size_t to) {
    bool stayed = true;
    for (; pos_ < to; ++pos_) {
      const char c = text[pos_];
      switch (state_) {
        case State::outside:
          if (c == '"') state_ = State::string;
          break;
        case State::string:
          if (c == '"') {
            state_ = State::outside;
            stayed = false;
          } else if (c == '\\') {
            state_ = State::escape;
          }
          break;
        case State::escape:
          if (c == 'u') {
            state_ = State::unicode;
            digits_ = 4;
          } else {
            state_ = State::string;
          }
          break;
        case State::unicode:
          if (--digits_ == 0) state_ = State::string;
          break;
      }
    }
    return stayed;
  }
  bool inString() const { return state_ == State::string; }

 private:
  enum class State { outside, string, escape, unicode };
  State state_ = State::outside;
  int digits_ = 0;
  std::size_t pos_ = 0;
};

// `text` with the merged `regions` replaced by their labels.
std::string replaced(std::string_view text, const std::vector<Region>& regions, const Matcher& m) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const auto& r : regions) {
    out.append(text, cursor, r.start - cursor);
    out += m.label(r.secret);
    cursor = r.end;
  }
  out.append(text, cursor);
  return out;
}

}  // namespace

std::shared_ptr<const Matcher> Matcher::build(const Keys& keys, std::vector<Known> known) {
  std::shared_ptr<Matcher> m(new Matcher(keys));
  std::size_t anchors = 0;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i].too_short) {
      ++m->too_short_;
      continue;
    }
    if (known[i].forms.empty()) continue;
    ++m->masked_;
    m->labels_.push_back(labelFor(known[i].name));
    const std::size_t secret = m->labels_.size() - 1;
    for (const auto& fp : known[i].forms) {
      // The same form of two secrets (one value under two names) is kept once.
      const bool seen = std::any_of(m->forms_.begin(), m->forms_.end(),
                                    [&](const Form& f) { return f.fp == fp; });
      if (seen || fp.length < kMinMasked) continue;
      m->forms_.push_back(Form{fp, secret});
      m->max_length_ = std::max<std::size_t>(m->max_length_, fp.length);
      anchors += kStride;
    }
  }
  const std::size_t filter_bits = std::max(kMinFilterBits, std::bit_ceil(anchors * 64));
  m->filter_.assign(filter_bits / 64, 0);
  m->filter_mask_ = static_cast<std::uint32_t>(filter_bits - 1);
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, anchors * 4));
  m->table_.assign(slots, Slot{});
  m->table_mask_ = static_cast<std::uint32_t>(slots - 1);
  for (std::size_t f = 0; f < m->forms_.size(); ++f) {
    for (std::uint32_t j = 0; j < kStride; ++j) {
      const std::uint32_t tag = m->forms_[f].fp.anchors[j];
      m->filter_[(tag & m->filter_mask_) >> 6] |= std::uint64_t{1} << (tag & 63);
      std::uint32_t s = (tag >> 7) & m->table_mask_;
      while (m->table_[s].form != 0) s = (s + 1) & m->table_mask_;
      m->table_[s] = Slot{tag, static_cast<std::uint32_t>(f + 1), j};
    }
  }
  return m;
}

void Matcher::probe(std::string_view text, std::size_t p, std::uint32_t tag,
                    std::vector<Region>& found) const {
  for (std::uint32_t s = (tag >> 7) & table_mask_; table_[s].form != 0; s = (s + 1) & table_mask_) {
    const Slot& slot = table_[s];
    if (slot.tag != tag || p < slot.offset) continue;
    const Form& form = forms_[slot.form - 1];
    const std::size_t start = p - slot.offset;
    if (start + form.fp.length > text.size()) continue;
    if (keys_.mac(text.substr(start, form.fp.length)) != form.fp.mac) continue;
    found.push_back(Region{start, start + form.fp.length, form.secret});
  }
}

std::size_t Matcher::scan(std::string_view text, std::size_t p, bool final,
                          std::vector<Region>& found) const {
  if (forms_.empty() || text.size() < kWindow) return p;
  std::size_t last = text.size() - kWindow;  // the last probe whose window fits
  if (!final) {
    if (text.size() < max_length_) return p;
    last = std::min(last, text.size() - max_length_);
  }
  const char* data = text.data();
  const std::uint64_t* filter = filter_.data();
  const std::uint32_t mask = filter_mask_;
  for (; p <= last; p += kStride) {
    const std::uint32_t tag = keys_.anchor(data + p);
    if (((filter[(tag & mask) >> 6] >> (tag & 63)) & 1) == 0) continue;
    probe(text, p, tag, found);
  }
  return p;
}

void mergeRegions(std::vector<Region>& regions) {
  if (regions.size() < 2) return;
  std::sort(regions.begin(), regions.end(),
            [](const Region& a, const Region& b) { return a.start < b.start; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < regions.size(); ++i) {
    if (regions[i].start < regions[kept].end) {
      regions[kept].end = std::max(regions[kept].end, regions[i].end);
    } else {
      regions[++kept] = regions[i];
    }
  }
  regions.resize(kept + 1);
}

bool Matcher::maskText(std::string& text) const {
  if (forms_.empty() || text.size() < kMinMasked) return false;
  std::vector<Region> found;
  scan(text, 0, true, found);
  if (found.empty()) return false;
  mergeRegions(found);
  text = replaced(text, found, *this);
  return true;
}

bool Matcher::maskJson(std::string& text) const {
  if (forms_.empty() || text.size() < kMinMasked) return false;
  std::vector<Region> found;
  scan(text, 0, true, found);
  if (found.empty()) return false;
  mergeRegions(found);
  // Only what lies within one string, starting and ending between its characters' escapes:
  // a number that happens to match, or a match across a quote, stays as it is.
  JsonCursor cursor;
  std::vector<Region> inside;
  for (const auto& r : found) {
    cursor.advance(text, r.start);
    const bool starts_inside = cursor.inString();
    const bool stays = cursor.advance(text, r.end);
    if (starts_inside && stays && cursor.inString()) inside.push_back(r);
  }
  if (inside.empty()) return false;
  text = replaced(text, inside, *this);
  return true;
}

void MaskStream::feed(std::string_view chunk, std::string& out) {
  if (matcher_->empty() && held_.empty()) {
    out.append(chunk);
    return;
  }
  held_.append(chunk);
  next_ = matcher_->scan(held_, next_, false, found_);
  emit(false, out);
}

void MaskStream::finish(std::string& out) {
  next_ = matcher_->scan(held_, next_, true, found_);
  emit(true, out);
  next_ = 0;
}

void MaskStream::emit(bool final, std::string& out) {
  // No form can start before `boundary` any more: each start has a probe within kStride
  // bytes of it, and every probe before next_ is done.
  const std::size_t boundary =
      final ? held_.size() : (next_ >= kStride - 1 ? next_ - (kStride - 1) : 0);
  mergeRegions(found_);
  std::size_t cursor = 0;
  std::size_t used = 0;
  for (; used < found_.size() && found_[used].start < boundary; ++used) {
    const Region& r = found_[used];
    out.append(held_, cursor, r.start - cursor);
    out += matcher_->label(r.secret);
    cursor = r.end;
  }
  found_.erase(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(used));
  if (cursor < boundary) {
    out.append(held_, cursor, boundary - cursor);
    cursor = boundary;
  }
  // A region let go of may reach past what was probed; the probes resume after it.
  held_.erase(0, cursor);
  next_ = next_ > cursor ? next_ - cursor : 0;
  for (auto& r : found_) {
    r.start -= cursor;
    r.end -= cursor;
  }
}

}  // namespace corvane::secrets
