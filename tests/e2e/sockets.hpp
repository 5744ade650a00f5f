#pragma once

// Blocking loopback sockets with timeouts, for the suites that drive `forward`: a stuck forward
// fails the test instead of hanging it.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// Echoes what it reads until the peer ends or an error; a LoopbackService's `serve`.
void echo(int fd);

// `n` bytes of a pseudo-random pattern chosen by `seed`: a byte forwarded out of place or from
// another connection shows.
std::string pattern(std::size_t n, std::uint32_t seed);

// A "sandbox" service on 127.0.0.1 (a free port): one thread per connection running `serve`,
// the connection closed after it. The destructor stops accepting and waits for every
// connection's thread, so `serve` may use what the test owns.
class LoopbackService {
 public:
  // `io_timeout` bounds each read and write of a connection (zero: none), so a stuck forward
  // ends `serve` instead of hanging the test.
  explicit LoopbackService(std::function<void(int)> serve,
                           std::chrono::milliseconds io_timeout = std::chrono::seconds(20));
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  std::chrono::milliseconds io_timeout_;
  Fd fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::e2e
