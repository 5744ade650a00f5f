#pragma once
// The journal's observer of the MCP server: turns each tool call's start and end into one
// Entry, masks it, and hands the line to the writer. Runs on the serving loop and only ever
// queues.

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "journal/entry.hpp"
#include "mcp/protocol/observer.hpp"

namespace corvane::journal {

class Recorder : public mcp::CallObserver {
 public:
  using Sink = std::function<void(std::string)>;   // takes a finished line
  using Mask = std::function<void(std::string&)>;  // masks known secrets in a JSON line
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

  Recorder(Sink sink, Mask mask, Clock now = std::chrono::system_clock::now,
           Monotonic mono = std::chrono::steady_clock::now);

  void started(const mcp::CallStart& call) override;
  void ended(const mcp::CallEnd& call) override;

 private:
  struct Pending {
    Entry entry;
    std::chrono::steady_clock::time_point start;
  };
  Sink sink_;
  Mask mask_;
  Clock now_;
  Monotonic mono_;
  std::unordered_map<std::string, Pending> pending_;
};

}  // namespace corvane::journal
