#pragma once
// A stream's received bytes not yet read, in a ring that grows by need. It is allocated with
// the first byte that has to wait and doubles from 4 KiB as more wait, up to a limit the
// caller gives (the receive window: the broker cannot send past it, so a full-sized ring never
// fills up, and a stream whose answers are small never holds more than a few KiB).
//
// Bytes stay where they landed until read, so a view of them (`peek`) can be lent out and
// stays valid while more arrive: when the ring grows under a view, the old storage is kept
// until the view is consumed.

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace corvane::tunnel::yamux {

class RecvRing {
 public:
  // The first allocation: one small answer fits, and it doubles from there.
  static constexpr std::size_t kMinCapacity = 4096;

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bytes the ring can hold before it has to grow; 0 before the first byte waits.
  std::size_t capacity() const { return cap_; }

  // Appends `data` behind what is held, growing the ring (doubling, at most to `limit`, never
  // below what is needed) when it does not fit.
  void push(std::span<const std::byte> data, std::size_t limit) {
    if (len_ + data.size() > cap_) grow(len_ + data.size(), limit);
    const std::size_t tail = (head_ + len_) % cap_;
    const std::size_t k = std::min(data.size(), cap_ - tail);
    std::memcpy(ring_.get() + tail, data.data(), k);
    std::memcpy(ring_.get(), data.data() + k, data.size() - k);
    len_ += data.size();
  }

  // Copies up to `out.size()` bytes off the front into `out`; returns how many.
  std::size_t take(std::span<std::byte> out) {
    const std::size_t k = std::min(out.size(), len_);
    const std::size_t first = std::min(k, cap_ - head_);
    std::memcpy(out.data(), ring_.get() + head_, first);
    std::memcpy(out.data() + first, ring_.get(), k - first);
    drop(k);
    return k;
  }

  // The bytes at the front, in place, up to the end of the storage (at least one when the
  // ring is not empty). Valid until `consume` or `release`, however much arrives meanwhile.
  std::span<const std::byte> peek() {
    peeked_ = true;
    return {ring_.get() + head_, std::min(len_, cap_ - head_)};
  }

  // The loan of the last `peek` is over and the first `n` bytes (at most all) are gone.
  void consume(std::size_t n) {
    peeked_ = false;
    retired_.reset();
    drop(std::min(n, len_));
  }

  // Forgets the bytes held. The storage stays: a view of it may still be being written out.
  void clear() {
    head_ = 0;
    len_ = 0;
  }

  // Forgets the bytes and frees the storage, lent or not.
  void release() {
    clear();
    ring_.reset();
    retired_.reset();
    cap_ = 0;
    peeked_ = false;
  }

 private:
  void drop(std::size_t n) {
    if (n == 0) return;
    head_ = (head_ + n) % cap_;
    len_ -= n;
    if (len_ == 0) head_ = 0;  // the next bytes land at the start, in one piece
  }
  // Makes room for `need` bytes in all, keeping their order.
  void grow(std::size_t need, std::size_t limit);

  std::unique_ptr<std::byte[]> ring_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  bool peeked_ = false;
  // The storage a view lent out before the last growth points into, kept until consumed.
  std::unique_ptr<std::byte[]> retired_;
};

}  // namespace corvane::tunnel::yamux
