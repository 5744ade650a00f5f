// The floor under any stdio MCP server on this machine: a process that answers each request
// line with a fixed result, blocking read and write, no JSON parsed and no event loop. What it
// reaches at 1 call in flight is the pipes and the two processes' wake-ups alone, so the MCP
// benchmark shows how far each server is from it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  std::string in, out;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    in.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::size_t at = in.find("\"id\":", start);
      if (at == std::string::npos || at > nl) continue;  // a notification
      const long id = std::strtol(in.c_str() + at + 5, nullptr, 10);
      // Shaped like a tools/call result for the driver's checks: an id and a "sum".
      char line[256];
      const int k = std::snprintf(line, sizeof line,
                                  R"({"jsonrpc":"2.0","id":%ld,"result":{"protocolVersion":)"
                                  R"("2025-06-18","structuredContent":{"sum":%ld}}})"
                                  "\n",
                                  id, id + 1);
      out.append(line, static_cast<std::size_t>(k));
    }
    in.erase(0, start);
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t w = ::write(1, out.data() + off, out.size() - off);
      if (w <= 0) return 1;
      off += static_cast<std::size_t>(w);
    }
    out.clear();
  }
}
