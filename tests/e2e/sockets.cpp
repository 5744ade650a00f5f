/*
 * Blocking loopback helpers for the tests: an owned descriptor, send and receive loops that retry
 * on EINTR, a repeatable byte pattern, and a listening service. The service's accepter thread
 * starts one worker thread per connection. Its destructor sets `stopping_`, shuts the listener
 * down so `accept` returns, joins the accepter, then joins every worker under the mutex, so no
 * worker outlives it.
 */
#include "e2e/sockets.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace corvane::e2e {

using namespace std::chrono_literals;

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void setTimeouts(int fd, std::chrono::milliseconds t) {
  // Split into whole seconds and leftover microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

Fd dial(int port, const char* ip) {
  // Close-on-exec: a socket open while the program is spawned must not be counted as its own.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(fd.get(), 20s);
  auto a = loopback(ip, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error here instead of raising SIGPIPE in the test
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes, or any error other than EINTR, ends the send as failed.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string recvUpTo(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Never asks for more than is still missing, so the result is at most `n` bytes.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !sendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  // The seed is scrambled once, then a linear congruential step runs per byte and its top byte is
  // kept.
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

LoopbackService::LoopbackService(std::function<void(int)> serve,
                                 std::chrono::milliseconds io_timeout)
    : serve_(std::move(serve)), io_timeout_(io_timeout) {
  fd_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  auto a = loopback("127.0.0.1", 0);
  ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_.get(), 256);
  socklen_t len = sizeof a;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accepter_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_.get(), nullptr, nullptr);
      if (c < 0) return;
      // A connection accepted once the destructor has begun gets no worker, since the workers are
      // about to be joined.
      if (stopping_) {
        ::close(c);
        return;
      }
      if (io_timeout_.count() > 0) setTimeouts(c, io_timeout_);
      // The lock keeps this push from racing the destructor's join loop over `workers_`.
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  });
}

LoopbackService::~LoopbackService() {
  stopping_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  accepter_.join();
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w.join();
}

}  // namespace corvane::e2e
