// A stream's receive ring on its own: bytes in order through wrap-around and growth, views
// that stay in place until consumed, and storage that grows only as far as the bytes need.
#include <gtest/gtest.h>

#include <string>

#include "tunnel/yamux/recv_ring.hpp"

namespace corvane::tunnel::yamux {
namespace {

constexpr std::size_t kLimit = 256 * 1024;  // a receive window

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s)); }
std::string text(std::span<const std::byte> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
std::string takeAll(RecvRing& r) {
  std::string out(r.size(), '\0');
  EXPECT_EQ(r.take(std::as_writable_bytes(std::span(out))), out.size());
  return out;
}

// Small answers keep a small ring; it doubles as more waits, never past the window, and never
// below what has to fit.
TEST(RecvRing, GrowsByNeedUpToTheLimit) {
  RecvRing r;
  EXPECT_EQ(r.capacity(), 0u);
  r.push(bytes("hello"), kLimit);
  EXPECT_EQ(r.capacity(), RecvRing::kMinCapacity);
  r.push(bytes(std::string(RecvRing::kMinCapacity, 'x')), kLimit);
  EXPECT_EQ(r.capacity(), 2 * RecvRing::kMinCapacity);
  r.push(bytes(std::string(kLimit - r.size(), 'y')), kLimit);
  EXPECT_EQ(r.capacity(), kLimit);
  EXPECT_EQ(takeAll(r), "hello" + std::string(RecvRing::kMinCapacity, 'x') +
                            std::string(kLimit - 5 - RecvRing::kMinCapacity, 'y'));
  // Storage is kept for the stream's life: the next bytes need no allocation.
  EXPECT_EQ(r.capacity(), kLimit);

  RecvRing small_limit;
  small_limit.push(bytes(std::string(100, 'z')), 10);
  EXPECT_EQ(small_limit.capacity(), 100u);
  EXPECT_EQ(takeAll(small_limit), std::string(100, 'z'));
}

// A view lends the ring out in place: it must stay intact while more data lands behind it,
// across the end of the ring, and a copying take and a view share the same bytes.
TEST(RecvRing, ViewsStayInPlaceAcrossTheEndOfTheRing) {
  const std::size_t quarter = RecvRing::kMinCapacity / 4;
  RecvRing r;
  r.push(bytes(std::string(3 * quarter, 'a')), kLimit);
  auto v = r.peek();
  const std::byte* first = v.data();
  r.push(bytes(std::string(quarter, 'b')), kLimit);  // the ring is full now
  EXPECT_EQ(r.capacity(), RecvRing::kMinCapacity);
  v = r.peek();
  EXPECT_EQ(v.data(), first);
  EXPECT_EQ(text(v), std::string(3 * quarter, 'a') + std::string(quarter, 'b'));
  r.consume(3 * quarter);
  // These land at the start of the ring, behind the quarter still unread at its end.
  r.push(bytes(std::string(quarter, 'c') + std::string(quarter, 'd')), kLimit);
  EXPECT_EQ(r.capacity(), RecvRing::kMinCapacity);
  EXPECT_EQ(text(r.peek()), std::string(quarter, 'b'));  // up to the end of the ring
  r.consume(quarter - 1);
  EXPECT_EQ(text(r.peek()), "b");
  r.consume(1);
  EXPECT_EQ(text(r.peek()), std::string(quarter, 'c') + std::string(quarter, 'd'));
  std::string two(2, '\0');
  EXPECT_EQ(r.take(std::as_writable_bytes(std::span(two))), 2u);
  EXPECT_EQ(two, "cc");
  r.consume(quarter - 2);
  EXPECT_EQ(text(r.peek()), std::string(quarter, 'd'));
  r.consume(quarter);
  EXPECT_TRUE(r.empty());
  // Consuming more than is held takes what there is.
  r.push(bytes("xy"), kLimit);
  r.peek();
  r.consume(10);
  EXPECT_TRUE(r.empty());
}

// A ring that starts small grows under a view: the view keeps its bytes until consumed, and
// everything after it follows in order.
TEST(RecvRing, GrowingUnderAViewKeepsTheView) {
  const std::size_t quarter = kLimit / 4;
  RecvRing r;
  r.push(bytes("small"), kLimit);
  auto v = r.peek();
  ASSERT_EQ(v.size(), 5u);
  const std::string big = std::string(quarter, 'x') + std::string(quarter, 'y');
  r.push(bytes(big), kLimit);
  EXPECT_GT(r.capacity(), RecvRing::kMinCapacity);
  EXPECT_EQ(text(v), "small");
  r.consume(2);
  EXPECT_EQ(takeAll(r), "all" + big);
}

// A reset forgets the bytes but not the storage a view may still be written out from; a
// released ring holds nothing.
TEST(RecvRing, ClearKeepsTheStorageReleaseFreesIt) {
  RecvRing r;
  r.push(bytes("hello"), kLimit);
  auto v = r.peek();
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(text(v), "hello");
  r.consume(5);
  EXPECT_TRUE(r.empty());
  r.release();
  EXPECT_EQ(r.capacity(), 0u);
  r.push(bytes("again"), kLimit);
  EXPECT_EQ(takeAll(r), "again");
}

}  // namespace
}  // namespace corvane::tunnel::yamux
