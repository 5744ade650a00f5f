// Preloaded into `corvane stdio` by the stdout test: stands for a library that prints to
// standard output in the middle of serving. Name resolution runs when the broker is dialled,
// after start-up, so every dial writes two stray lines, one straight to descriptor 1 and one
// through the C library's stdout.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

struct addrinfo;

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  static const char kStray[] = "stray write from a library\n";
  if (::write(1, kStray, sizeof kStray - 1) < 0) {
    // Nothing to do: the test looks for the line, not for this call's outcome.
  }
  std::printf("stray printf from a library\n");
  std::fflush(stdout);
  return real(node, service, hints, res);
}
