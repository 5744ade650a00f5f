#pragma once

// Blocking loopback sockets with timeouts, for the suites that drive `forward`: a stuck forward
// fails the test instead of hanging it.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::e2e {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

void setTimeouts(int fd, std::chrono::milliseconds t);
sockaddr_in loopback(const char* ip, int port);

// A connected socket with 20 s timeouts, or an invalid one with errno set.
Fd dial(int port, const char* ip = "127.0.0.1");

bool sendAll(int fd, std::string_view data);

// Up to `n` bytes, fewer when the peer ends first (or the timeout passes).
std::string recvUpTo(int fd, std::size_t n);

}  // namespace corvane::e2e
