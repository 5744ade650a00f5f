// The soak: `corvane stdio` under 32 concurrent AI-client workers issuing random tool calls
// (valid and invalid), random cancellations and a tunnel cut by the broker at a fixed period,
// while `corvane forward` carries steady echo traffic through a second broker (a forward does
// not re-dial, so it gets a broker of its own that is never cut). Both processes are sampled
// for resident memory and open descriptors throughout.
//
// It fails when a process dies or exits badly, a response is not well-formed JSON-RPC, a
// response never comes (only cancelled calls may go unanswered), an answer does not fit its
// call (an echo, a file read back), an invalid call is accepted, a forwarded byte differs, a
// cut tunnel is not re-established, or memory or descriptors grow beyond a bound once warm.
//
//   corvane_soak --minutes 10                 the full run, by hand (see ./run)
//   corvane_soak --seconds 45 --drop-every 15 the short run ctest registers

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/log_messages.hpp"
#include "e2e/sockets.hpp"
#include "testbed/testbed.hpp"

namespace corvane::soak {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::pattern;
using e2e::recvUpTo;
using e2e::sendAll;
using e2e::setTimeouts;

// ---- Settings ----

struct Settings {
  double seconds = 600;
  int workers = 32;
  // Any value not above 0 turns cuts off; parseSettings does not reject a negative one.
  double drop_every = 60;  // seconds between tunnel cuts of the stdio broker; 0: none
  int forward_connections = 4;
  double sample_every = 2;
  // Zero is kept as given; only a negative value is replaced in parseSettings.
  double warmup = -1;  // seconds; negative: a fifth of the run, at most a minute
  std::uint32_t seed = 0;
  // Growth allowed between the first sample after warm-up and the settled end.
  double rss_margin_mib = 8;
  // judge allows the larger of rss_margin_mib and this fraction of the RSS after warm-up.
  double rss_margin_ratio = 0.25;
  // Applies to stdio only; the forward process is judged with a margin of 0.
  int fd_margin = 2;
  std::string binary = CORVANE_BIN;
  bool local_runtime = false;  // sandboxes whose commands and kernels really run
};

// Exit status 2 sets bad arguments apart from the 0 or 1 of a finished run.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(
      stderr,
      "corvane_soak: %s\nusage: corvane_soak [--minutes M | --seconds S] [--workers N] "
      "[--drop-every S] [--forward-connections N] [--sample-every S] [--warmup S] "
      "[--seed N] [--rss-margin-mib M] [--fd-margin N] [--local-runtime] [--binary PATH]\n",
      why.c_str());
  std::exit(2);
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  std::random_device rd;
  // A fresh seed per run; it is printed at the start, so a failing run can be repeated with
  // --seed.
  s.seed = rd();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument; an option given last, without its value, ends the program
    // through usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--minutes") {
        s.seconds = std::stod(value()) * 60;
      } else if (a == "--seconds") {
        s.seconds = std::stod(value());
      } else if (a == "--workers") {
        s.workers = std::stoi(value());
      } else if (a == "--drop-every") {
        s.drop_every = std::stod(value());
      } else if (a == "--forward-connections") {
        s.forward_connections = std::stoi(value());
      } else if (a == "--sample-every") {
        s.sample_every = std::stod(value());
      } else if (a == "--warmup") {
        s.warmup = std::stod(value());
      } else if (a == "--seed") {
        s.seed = static_cast<std::uint32_t>(std::stoul(value()));
      } else if (a == "--rss-margin-mib") {
        s.rss_margin_mib = std::stod(value());
      } else if (a == "--fd-margin") {
        s.fd_margin = std::stoi(value());
      } else if (a == "--local-runtime") {
        s.local_runtime = true;
      } else if (a == "--binary") {
        s.binary = value();
      } else {
        usage("unknown argument " + a);
      }
    } catch (const std::logic_error&) {
      usage("bad value for " + a);
    }
  }
  // Zero forward connections is allowed, which runs the soak with no forward traffic.
  if (s.seconds <= 0 || s.workers <= 0 || s.forward_connections < 0 || s.sample_every <= 0) {
    usage("durations and counts must be positive");
  }
  // Example: --seconds 45 gives min(60, 9) = 9 s of warm-up; the default 600 s gives 60 s.
  if (s.warmup < 0) s.warmup = std::min(60.0, s.seconds / 5);
  return s;
}

// ---- Findings: every failure is kept with the first few examples of its kind ----

class Findings {
 public:
  // Every failure is counted, but only the first three examples of a kind are kept, each cut to
  // 600 characters, so a failure repeated thousands of times stays readable.
  void fail(const std::string& kind, const std::string& example) {
    std::lock_guard lock(mu_);
    auto& f = kinds_[kind];
    ++f.count;
    if (f.examples.size() < 3) f.examples.push_back(example.substr(0, 600));
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return kinds_.empty();
  }
  void print() const {
    std::lock_guard lock(mu_);
    // Kinds print in the map's alphabetical order, not in the order they first appeared.
    for (const auto& [kind, f] : kinds_) {
      std::printf("FAIL %s: %lld\n", kind.c_str(), f.count);
      for (const auto& e : f.examples) std::printf("  e.g. %s\n", e.c_str());
    }
  }

 private:
  struct Kind {
    long long count = 0;
    std::vector<std::string> examples;
  };
  mutable std::mutex mu_;
  std::map<std::string, Kind> kinds_;
};

// Shared by every thread of the run; each member function takes the mutex.
Findings findings;

// Counters printed in the summary, by name.
class Counters {
 public:
  // Missing names start at zero, so callers never register a counter first.
  void add(const std::string& name, long long n = 1) {
    std::lock_guard lock(mu_);
    values_[name] += n;
  }
  long long get(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    return it == values_.end() ? 0 : it->second;
  }
  std::map<std::string, long long> all() const {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, long long> values_;
};

Counters counters;

// ---- A child process with its three standard streams on pipes ----

class Child {
 public:
  // The pipes are close-on-exec, so the child keeps none of the parent's pipe ends after execve;
  // dup2 clears that flag on the copies at 0, 1 and 2.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Copies, because execve needs mutable char* arrays; they are built before fork, so the child
    // only calls dup2, execve and _exit.
    std::vector<std::string> argv_s = args, env_s = env;
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // execve does no PATH search, so argv[0] must be a path; if it fails, the child exits with
    // 127.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // A child that wait() never reaped is killed and reaped here, so the test leaves no zombie.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

  // Whole lines only: the stdin pipe is shared by every worker.
  bool write(std::string_view bytes) {
    std::lock_guard lock(write_mu_);
    // Loops over partial writes and retries EINTR; any other error returns false, e.g. EPIPE after
    // the child closed its stdin (main ignores SIGPIPE) or EBADF after closeStdin.
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void closeStdin() {
    std::lock_guard lock(write_mu_);
    // Takes the same mutex as write, so no worker writes to a descriptor number that is being
    // closed.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Alive unless it has ended; the zombie stays for wait() to reap.
  bool alive() const {
    // WNOWAIT leaves the child waitable for wait(); si_pid stays 0 while nothing has changed. A
    // failing waitid, e.g. for a child already reaped, counts as not alive.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // The exit status (128 + signal when killed), or nullopt when still running at `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      // Polled every 20 ms instead of blocking, so the timeout can end it; a child killed by
      // SIGKILL reports 128 + 9 = 137.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::mutex write_mu_;
};

// Calls `line` for every line read from `fd` until it ends.
void readLines(int fd, const std::function<void(const std::string&)>& line) {
  // A line split across reads stays in buf until its newline arrives. The callback runs on the
  // calling thread.
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      line(buf.substr(start, nl - start));
      start = nl + 1;
    }
    // Drops only the consumed lines, so a partial line stays for the next read.
    buf.erase(0, start);
  }
  // A last line without a newline is still delivered at end of file.
  if (!buf.empty()) line(buf);
}

// A process's log lines, kept, with the ones that matter counted as they come.
class Log {
 public:
  // Every line wakes the waiters, and each rechecks its own count.
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    if (line.find("zeq: tunnel reconnected") != std::string::npos) ++reconnects_;
    cv_.notify_all();
  }
  int reconnects() const {
    std::lock_guard lock(mu_);
    return reconnects_;
  }
  // n is a total, not an increment: callers pass the count seen before a cut plus one.
  bool waitReconnects(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reconnects_ >= n; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int reconnects_ = 0;
};

// ---- JSON-RPC over the stdio child: ids matched, every line checked ----

enum class Outcome { Ok, ToolError, RpcError, CancelledSilent, CancelledAnswered, Lost };

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "ok";
    case Outcome::ToolError:
      return "tool error (isError)";
    case Outcome::RpcError:
      return "JSON-RPC error";
    case Outcome::CancelledSilent:
      return "cancelled, not answered";
    case Outcome::CancelledAnswered:
      return "cancelled, answered anyway";
    case Outcome::Lost:
      return "lost";
  }
  return "?";
}

// Shared between the worker that waits and the stdout reader that answers; answered, cancelled and
// response are guarded by mu.
struct Call {
  json::value id;
  // Serializing keeps ids of different types apart: id 15 gives the key 15, id 14 gives "s-14"
  // with its quotes.
  std::string key;  // the id serialized: the map key
  std::string method, tool;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool cancelled = false;
  json::object response;
};
using CallPtr = std::shared_ptr<Call>;

// Whether a tool result has the shape the client relies on: a content list of typed items,
// isError a boolean when present, structuredContent an object when present.
std::string toolResultProblem(const json::object& result) {
  // Reports only the first problem found and returns an empty string when the shape fits; only
  // items of type text need a text field.
  auto* content = result.if_contains("content");
  if (!content || !content->is_array()) return "result without a content list";
  for (const auto& item : content->as_array()) {
    if (!item.is_object()) return "content item is not an object";
    auto* type = item.as_object().if_contains("type");
    if (!type || !type->is_string()) return "content item without a type";
    if (*type == "text") {
      auto* text = item.as_object().if_contains("text");
      if (!text || !text->is_string()) return "text item without text";
    }
  }
  if (auto* e = result.if_contains("isError"); e && !e->is_bool()) return "isError not boolean";
  if (auto* s = result.if_contains("structuredContent"); s && !s->is_object()) {
    return "structuredContent not an object";
  }
  return {};
}

// All workers share one stdin/stdout pair. pending_ holds each sent call under its key until
// onLine delivers the response or wait gives up; given_up_ keeps calls that were cancelled and
// never answered.
class McpPeer {
 public:
  explicit McpPeer(Child& child) : child_(child) {}

  // Sends a request; the answer comes through wait().
  CallPtr send(const std::string& method, json::value params) {
    auto call = std::make_shared<Call>();
    // The atomic counter keeps ids unique across worker threads, starting at 1.
    std::uint64_t n = next_id_++;
    // Some ids are strings: the server must hand back exactly what it got.
    call->id = n % 7 == 0 ? json::value(json::string("s-" + std::to_string(n)))
                          : json::value(static_cast<std::int64_t>(n));
    call->key = json::serialize(call->id);
    call->method = method;
    if (method == "tools/call" && params.is_object()) {
      if (auto* name = params.as_object().if_contains("name"); name && name->is_string()) {
        call->tool = std::string(name->as_string());
      }
    }
    {
      std::lock_guard lock(mu_);
      // Registered before the write, so an answer that comes back at once still finds its call.
      pending_[call->key] = call;
    }
    json::object msg{{"jsonrpc", "2.0"}, {"id", call->id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    // The call is still returned, and its wait ends as lost or cancelled.
    if (!child_.write(json::serialize(msg) + "\n")) {
      findings.fail("stdin write failed", method);
    }
    return call;
  }

  // Has no id, so no answer is expected; a failed write is not recorded.
  void notify(const std::string& method, json::object params = {}) {
    json::object msg{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.empty()) msg["params"] = std::move(params);
    child_.write(json::serialize(msg) + "\n");
  }

  // notifications/cancelled for a call still unanswered; false when it was answered already.
  bool cancel(const CallPtr& call) {
    {
      // Decided under call->mu, like onLine's delivery: either the answer came first and no cancel
      // is sent, or cancelled is set first and a later answer counts as CancelledAnswered.
      std::lock_guard lock(call->mu);
      if (call->answered) return false;
      call->cancelled = true;
    }
    notify("notifications/cancelled", {{"requestId", call->id}, {"reason", "soak"}});
    return true;
  }

  // Waits for the answer. A cancelled call may stay unanswered; it is then kept aside so a
  // late answer is not taken for a stray one.
  Outcome wait(const CallPtr& call, std::chrono::milliseconds timeout,
               std::chrono::milliseconds cancelled_timeout) {
    std::unique_lock lock(call->mu);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (call->answered) break;
      auto until = deadline;
      // Once cancelled, the wait is cut to cancelled_timeout from this point, but never past the
      // overall deadline.
      if (call->cancelled) until = std::min(deadline, Clock::now() + cancelled_timeout);
      // answered is checked again, so an answer that lands right at the timeout is not taken for a
      // lost one.
      if (call->cv.wait_until(lock, until) == std::cv_status::timeout && !call->answered) {
        if (call->cancelled) {
          // call->mu is released before forget takes the peer's mu_, so no thread holds both at
          // once.
          lock.unlock();
          forget(call);
          return Outcome::CancelledSilent;
        }
        lock.unlock();
        forget(call);
        findings.fail("response lost", call->method + " " + call->tool + " id " + call->key);
        return Outcome::Lost;
      }
    }
    // An answer to a cancelled call is reported as such, whether it holds a result or an error.
    if (call->cancelled) return Outcome::CancelledAnswered;
    if (call->response.contains("error")) return Outcome::RpcError;
    // at() holds, because onLine delivers only responses with exactly one of result and error.
    auto& result = call->response.at("result");
    if (result.is_object()) {
      auto* e = result.as_object().if_contains("isError");
      if (e && e->is_bool() && e->as_bool()) return Outcome::ToolError;
    }
    return Outcome::Ok;
  }

  // One line of the child's standard output.
  void onLine(const std::string& line) {
    counters.add("stdout lines");
    json::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) return findings.fail("stdout line is not a JSON object", line);
    auto& o = v.as_object();
    auto* version = o.if_contains("jsonrpc");
    if (!version || *version != "2.0") return findings.fail("message without jsonrpc 2.0", line);
    auto* id = o.if_contains("id");
    if (o.contains("method")) {
      // A message with a method is a notification from the server; one that also has an id would
      // be a request to the client, which the soak never expects.
      if (id) return findings.fail("request from the server", line);
      counters.add("server notifications");
      return;
    }
    if (!id) return findings.fail("response without id", line);
    const bool has_result = o.contains("result"), has_error = o.contains("error");
    // Equal means both or neither are present.
    if (has_result == has_error) return findings.fail("response needs a result xor an error", line);
    if (has_error) {
      auto& e = o.at("error");
      if (!e.is_object() || !e.as_object().contains("code") ||
          !e.as_object().at("code").is_int64() || !e.as_object().contains("message") ||
          !e.as_object().at("message").is_string()) {
        return findings.fail("malformed error object", line);
      }
    }
    // Serialized the same way as in send, so a string id that comes back as a number, or the other
    // way round, matches no call.
    const std::string key = json::serialize(*id);
    CallPtr call;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(key); it != pending_.end()) {
        call = it->second;
        pending_.erase(it);
      } else if (auto it = given_up_.find(key); it != given_up_.end()) {
        given_up_.erase(it);
        counters.add("late answers to cancelled calls");
        return;
      }
    }
    // An unknown id and a second answer to the same id both land here, since the first answer
    // removed the entry.
    if (!call) return findings.fail("response to no outstanding request", line);
    // The shape is checked only for tool results, and a malformed one is still delivered, so its
    // wait ends at once.
    if (has_result && call->method == "tools/call") {
      auto& r = o.at("result");
      if (!r.is_object()) return findings.fail("tool result not an object", line);
      if (auto p = toolResultProblem(r.as_object()); !p.empty()) {
        findings.fail("malformed tool result: " + p, line);
      }
    }
    std::lock_guard lock(call->mu);
    call->response = std::move(o);
    call->answered = true;
    call->cv.notify_all();
  }

  // runSoak polls this to let in-flight calls finish before the final readings.
  std::size_t outstanding() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  void forget(const CallPtr& call) {
    std::lock_guard lock(mu_);
    // Moved only if still pending; if onLine took the call in the meantime, nothing is recorded.
    if (pending_.erase(call->key) != 0) given_up_.insert(call->key);
  }

  Child& child_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;
  std::map<std::string, CallPtr> pending_;
  std::set<std::string> given_up_;
};

// ---- The workers ----

enum class Expect { Ok, Err, Any };

// expect sets how the outcome is judged: Err makes an Ok a finding, Ok sends errors to
// unexpected_errors, and Any accepts both. cancel_chance is the chance of a cancel after sending.
struct Op {
  std::string label;
  std::string method = "tools/call";
  json::value params;
  Expect expect = Expect::Any;
  double cancel_chance = 0.1;
  // Checks a successful answer; returns a problem, or empty.
  std::function<std::string(const json::object& result)> check;
};

const json::object* structured(const json::object& result) {
  auto* s = result.if_contains("structuredContent");
  return s && s->is_object() ? &s->as_object() : nullptr;
}

bool textIs(const json::value* v, std::string_view want) {
  return v && v->is_string() && v->as_string() == want;
}

// Empty when there is no content or the first item has no string text.
std::string firstText(const json::object& result) {
  auto* c = result.if_contains("content");
  if (!c || !c->is_array() || c->as_array().empty()) return {};
  auto* t = c->as_array()[0].as_object().if_contains("text");
  return t && t->is_string() ? std::string(t->as_string()) : std::string();
}

// A tool error text with its numbers and names folded, so that like errors count together.
std::string errorKind(std::string text) {
  // ids run first, so w3-12 becomes ID rather than wN-N. Example: "sandbox soak-3 gone after 12
  // ms" folds to "sandbox ID gone after N ms".
  static const std::regex ids("(eph-)?w[0-9]+-[0-9]+|soak-[0-9]+|sb-[0-9]+");
  static const std::regex digits("[0-9]+");
  text = std::regex_replace(text.substr(0, 160), ids, "ID");
  return std::regex_replace(text, digits, "N");
}

class ErrorTexts {
 public:
  void add(const std::string& label, const std::string& text) {
    std::lock_guard lock(mu_);
    ++texts_[label + ": " + errorKind(text)];
  }
  void print(std::size_t top) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<long long, std::string>> v;
    for (const auto& [t, n] : texts_) v.emplace_back(n, t);
    // Reverse order puts the highest counts first; ties fall back to the text, in reverse.
    std::sort(v.rbegin(), v.rend());
    for (std::size_t i = 0; i < v.size() && i < top; ++i) {
      std::printf("  %6lld  %s\n", v[i].first, v[i].second.c_str());
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, long long> texts_;
};

ErrorTexts unexpected_errors;

// Each Worker is used by one thread only, so its rng, serial and background need no lock.
struct Worker {
  int index;
  std::mt19937 rng;
  std::string sandbox_id, sandbox_url;
  int serial = 0;
  bool tunnel_cuts = true;  // held calls are freed by the next cut; without cuts, cancelled
  std::vector<std::string> background;  // ids of background commands started

  // Unique across workers: worker 3's first two tokens are w3-1 and w3-2.
  std::string token() { return "w" + std::to_string(index) + "-" + std::to_string(++serial); }
  // Uniform over 0 to n-1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

json::object tool(std::string_view name, json::object args) {
  return {{"name", name}, {"arguments", std::move(args)}};
}

// The next random step of a worker: one call, or two that depend on each other (a write read
// back), returned in order.
std::vector<Op> nextOps(Worker& w) {
  const std::string& url = w.sandbox_url;
  const std::string& sb = w.sandbox_id;
  std::vector<Op> ops;
  // The returned pointer into ops is used before the next one() call, since push_back may move the
  // elements.
  auto one = [&](std::string label, json::object params, Expect expect, double cancel = 0.1) {
    Op op;
    op.label = std::move(label);
    op.params = std::move(params);
    op.expect = expect;
    op.cancel_chance = cancel;
    ops.push_back(std::move(op));
    return &ops.back();
  };
  // Thirty equally likely branches; the echo and write/read steps take two each, and branch 29
  // falls to default.
  switch (w.pick(30)) {
    case 0:
      one("sandbox_list", tool("sandbox_list", {}), Expect::Ok);
      break;
    case 1:
      one("sandbox_list one", tool("sandbox_list", {{"sandbox_id", sb}}), Expect::Ok);
      break;
    case 2: {
      // A sandbox of its own, created (twice: the second answers the same one) and deleted.
      const std::string id = "eph-" + w.token();
      one("sandbox_create", tool("sandbox_create", {{"sandbox_id", id}, {"ttl_seconds", 60}}),
          Expect::Ok);
      // Recorded as a separate op, so its outcome and error texts are counted under their own
      // label.
      one("sandbox_create again", tool("sandbox_create", {{"sandbox_id", id}}), Expect::Ok);
      one("sandbox_delete", tool("sandbox_delete", {{"sandbox_id", id}}), Expect::Ok);
      break;
    }
    case 3:
      one("service_list",
          tool("service_list", w.chance(0.5) ? json::object{} : json::object{{"kind", "dev_dep"}}),
          Expect::Ok);
      break;
    case 4:
      one("service_bind", tool("service_bind", {{"sandbox_id", sb}, {"service", "trino"}}),
          Expect::Ok);
      break;
    case 5:
      one("secret_set",
          tool("secret_set", {{"sandbox_id", sb}, {"name", "SOAK_VAR"}, {"value", "plain"}}),
          Expect::Ok);
      one("secret_list", tool("secret_list", {{"sandbox_id", sb}}), Expect::Ok);
      break;
    case 6:
      one(w.chance(0.5) ? "build" : "deploy",
          tool(w.chance(0.5) ? "build" : "deploy", {{"sandbox_id", sb}}), Expect::Ok);
      break;
    case 7:
    case 8: {
      const std::string t = w.token();
      auto* op =
          one("command_run echo",
              tool("command_run", {{"sandbox_url", url}, {"command", "echo " + t}}), Expect::Ok);
      // The output must be exactly the token and a newline; tokens are unique, so an answer meant
      // for another call fails this check.
      op->check = [t](const json::object& r) -> std::string {
        auto* s = structured(r);
        if (!s || !textIs(s->if_contains("output"), t + "\n")) {
          return "echo " + t + " answered " + json::serialize(r);
        }
        return {};
      };
      break;
    }
    case 9:
      one("command_run exit",
          tool("command_run", {{"sandbox_url", url},
                               {"command", "exit 3"},
                               {"session_id", "s" + std::to_string(w.index)}}),
          Expect::Any);
      break;
    case 10:
    case 11: {
      // Written, then read back: the content must be this worker's own.
      const std::string file = "/workspace/soak/" + w.token() + ".txt";
      // token() runs twice, so the content carries a different token from the file name, e.g.
      // w3-5.txt holding "line one w3-6"; pick(200) adds 0 to 199 filler lines.
      std::string content = "line one " + w.token() + "\n";
      for (int i = w.pick(200); i > 0; --i) content += "filler " + std::to_string(i) + "\n";
      one("file_write",
          tool("file_write", {{"sandbox_url", url}, {"file", file}, {"content", content}}),
          Expect::Ok, 0.05);
      auto* read = one("file_read", tool("file_read", {{"sandbox_url", url}, {"file", file}}),
                       Expect::Ok, 0.05);
      // The replace runs only after this read, so the read must return the written text exactly.
      read->check = [content](const json::object& r) -> std::string {
        auto* s = structured(r);
        if (!s || !textIs(s->if_contains("content"), content)) {
          return "read back " + json::serialize(r).substr(0, 200);
        }
        return {};
      };
      if (w.chance(0.5)) {
        one("file_replace",
            tool("file_replace",
                 {{"sandbox_url", url}, {"file", file}, {"old_str", "one"}, {"new_str", "uno"}}),
            Expect::Ok);
        one("file_search",
            tool("file_search", {{"sandbox_url", url}, {"file", file}, {"regex", "uno"}}),
            Expect::Ok);
      }
      break;
    }
    case 12:
      one("file_list",
          tool("file_list",
               {{"sandbox_url", url}, {"path", "/workspace"}, {"recursive", w.chance(0.5)}}),
          Expect::Ok);
      break;
    case 13: {
      // A background command that runs until interrupted, its logs, then the interrupt.
      one("command_start",
          tool("command_start", {{"sandbox_url", url},
                                 {"command", "soak-server --port 1"},
                                 {"env", {{"SOAK", "1"}}}}),
          Expect::Ok, 0.02);
      break;
    }
    case 14:
      if (!w.background.empty()) {
        const std::string id = w.background.back();
        // Both may fail, since the command may already have ended; the id is dropped whatever the
        // outcome.
        one("command_logs", tool("command_logs", {{"sandbox_url", url}, {"id", id}}), Expect::Any);
        one("command_interrupt", tool("command_interrupt", {{"sandbox_url", url}, {"id", id}}),
            Expect::Any);
        w.background.pop_back();
      } else {
        one("command_logs all", tool("command_logs", {{"sandbox_url", url}}), Expect::Ok);
      }
      break;
    case 15: {
      const std::string t = w.token();
      auto* op = one("code_exec",
                     tool("code_exec", {{"sandbox_url", url},
                                        {"context_id", "k" + std::to_string(w.index)},
                                        {"code", "print(\"" + t + "\")\n1 + 1"}}),
                     Expect::Ok);
      // Only the print reaches stdout, so the value of the expression must not appear in it.
      op->check = [t](const json::object& r) -> std::string {
        auto* s = structured(r);
        if (!s || !textIs(s->if_contains("stdout"), t + "\n")) {
          return "print " + t + " answered " + json::serialize(r).substr(0, 300);
        }
        return {};
      };
      break;
    }
    case 16:
      one("code_close",
          tool("code_close", {{"sandbox_url", url}, {"context_id", "k" + std::to_string(w.index)}}),
          Expect::Any);
      break;
    case 17:
      // Polls a port nobody listens on for a second or two: a call long enough to cancel.
      one("port_wait",
          tool("port_wait",
               {{"sandbox_url", url}, {"port", 1 + w.pick(3)}, {"timeout_seconds", 1 + w.pick(2)}}),
          Expect::Any, 0.5);
      break;
    case 18:
      // Held by the broker until cancelled or until the tunnel is cut.
      one("project_list (held)", tool("project_list", {{"sandbox_url", url}}), Expect::Err,
          w.tunnel_cuts ? 0.8 : 1.0);
      break;
    case 19:
      // Answered after a delay by the broker.
      one("project_logs (slow)", tool("project_logs", {{"sandbox_url", url}, {"name", "web"}}),
          Expect::Ok, 0.4);
      break;
    case 20:
      one("project_start unknown",
          tool("project_start", {{"sandbox_url", url}, {"name", "no-such-project"}}), Expect::Any);
      break;
    case 21:
      // one() builds a tools/call; the method is replaced afterwards, and the empty object is
      // still sent as params.
      one("tools/list", {}, Expect::Ok, 0.05)->method = "tools/list";
      break;
    case 22:
      // Never cancelled: its answer is expected every time.
      one("ping", {}, Expect::Ok, 0)->method = "ping";
      break;
    // ---- Calls that must be refused ----
    case 23:
      one("file_read no file", tool("file_read", {{"sandbox_url", url}}), Expect::Err);
      break;
    case 24:
      one("command_run wrong type", tool("command_run", {{"sandbox_url", url}, {"command", 5}}),
          Expect::Err);
      break;
    case 25:
      // An argument the tool does not declare must be refused.
      one("sandbox_list extra key", tool("sandbox_list", {{"bogus", true}}), Expect::Err);
      break;
    case 26:
      one("unknown tool", tool("no_such_tool", {}), Expect::Err);
      break;
    case 27:
      one("unknown method", {}, Expect::Err, 0)->method = "no/such/method";
      break;
    case 28:
      switch (w.pick(4)) {
        case 0:
          one("secret_set bad name",
              tool("secret_set", {{"sandbox_id", sb}, {"name", "BAD-NAME"}, {"value", "v"}}),
              Expect::Err);
          break;
        case 1:
          one("service_bind unknown",
              tool("service_bind", {{"sandbox_id", sb}, {"service", "no-such-service"}}),
              Expect::Err);
          break;
        case 2:
          one("service_list bad kind", tool("service_list", {{"kind", "bogus"}}), Expect::Err);
          break;
        default:
          one("sandbox_list unknown", tool("sandbox_list", {{"sandbox_id", "missing-" + sb}}),
              Expect::Err);
          break;
      }
      break;
    default:
      switch (w.pick(3)) {
        case 0:
          one("file_read protected",
              tool("file_read", {{"sandbox_url", url}, {"file", "/etc/sandbox/creds/token"}}),
              Expect::Err);
          break;
        case 1:
          one("command_run unknown sandbox",
              tool("command_run",
                   {{"sandbox_url", "http://no-such.sandbox.invalid"}, {"command", "true"}}),
              Expect::Err);
          break;
        default:
          // params with arguments but no name.
          one("tools/call without a name", {{"arguments", json::object{}}}, Expect::Err);
          break;
      }
      break;
  }
  return ops;
}

// Shared by all threads of the run; over() turns true at stop_at, or earlier once a failure or
// teardown sets stopping.
struct RunState {
  Settings settings;
  Clock::time_point start, stop_at;
  std::atomic<bool> stopping{false};
  std::atomic<int> workers_running{0};

  bool over() const { return stopping || Clock::now() >= stop_at; }
};

void workerLoop(RunState& run, McpPeer& mcp, Worker& w) {
  // Long enough for a held call to be freed by the next cut: drop_every 60 gives 105 s, 15 gives
  // 60 s, and 0 gives 45 s.
  const auto answer_timeout =
      std::chrono::milliseconds(static_cast<long long>((run.settings.drop_every + 45) * 1000));
  while (!run.over()) {
    for (Op& op : nextOps(w)) {
      auto call = mcp.send(op.method, op.params);
      counters.add("calls");
      if (w.chance(op.cancel_chance)) {
        // Half the cancels come within 0 to 49 ms of sending, the rest within 0 to 1999 ms.
        const auto delay = std::chrono::milliseconds(w.pick(w.chance(0.5) ? 50 : 2000));
        std::this_thread::sleep_for(delay);
        if (mcp.cancel(call)) counters.add("cancellations sent");
      }
      // A cancelled call is given 10 s more for its answer before it counts as silently cancelled.
      const Outcome outcome = mcp.wait(call, answer_timeout, 10s);
      counters.add(std::string("outcome: ") + outcomeName(outcome));
      counters.add("op " + op.label);
      if (outcome == Outcome::Ok) {
        if (op.expect == Expect::Err) {
          findings.fail("invalid call accepted: " + op.label, json::serialize(call->response));
        }
        if (op.check) {
          // result exists, since an Ok outcome means the response held no error.
          auto problem = op.check(call->response.at("result").as_object());
          if (!problem.empty()) {
            findings.fail("answer does not fit its call: " + op.label, problem);
          } else {
            counters.add("answers verified");
          }
        }
        // Only a successful start records its id, for a later logs-and-interrupt step.
        if (op.label == "command_start") {
          auto* s = structured(call->response.at("result").as_object());
          if (s && s->contains("id") && s->at("id").is_string()) {
            w.background.push_back(std::string(s->at("id").as_string()));
          }
        }
      } else if ((outcome == Outcome::ToolError || outcome == Outcome::RpcError) &&
                 op.expect == Expect::Ok) {
        std::string text = outcome == Outcome::RpcError
                               ? json::serialize(call->response.at("error"))
                               : firstText(call->response.at("result").as_object());
        unexpected_errors.add(op.label, text);
      }
      // A step whose first call failed has nothing to build on.
      if (outcome != Outcome::Ok) break;
      // A pause of 0 to 39 ms between the calls of a step and between steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(w.pick(40)));
    }
  }
  // The drop thread keeps releasing held calls until this reaches zero.
  --run.workers_running;
}

// ---- Forward traffic ----

// An echo service standing for the sandbox's server: a thread per connection.
class EchoService {
 public:
  // Binds a kernel-chosen loopback port that the forward broker is pointed at.
  EchoService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = e2e::loopback("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // Any other accept error ends the loop; the destructor's shutdown is what causes it.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([c] {
          // Connection threads are detached; the 60 s timeouts let one whose peer went silent end
          // on its own.
          setTimeouts(c, 60s);
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Sends back exactly what arrives, until the peer closes or an error occurs.
            if (n <= 0 || !sendAll(c, std::string_view(buf, static_cast<std::size_t>(n)))) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // shutdown on the listening socket wakes the blocked accept4 on Linux, so join returns.
  ~EchoService() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

// Connections one after another: a random number of echoed exchanges of random sizes, every
// byte compared; now and then one is dropped with data still in flight.
void forwardClient(RunState& run, int port, std::uint32_t seed) {
  // Each client has its own seeded rng, so sizes and choices are the same on every run with one
  // --seed.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (!run.over()) {
    e2e::Fd conn = e2e::dial(port);
    const int fd = conn.get();
    if (fd < 0) {
      findings.fail("forward refused a connection", std::strerror(errno));
      std::this_thread::sleep_for(100ms);
      continue;
    }
    counters.add("forward connections");
    const int rounds = pick(1, 40);
    // About one connection in twenty is dropped halfway, leaving echoed bytes unread.
    const bool abandon = pick(0, 19) == 0;
    for (int r = 0; r < rounds && !run.over(); ++r) {
      const std::string data =
          pattern(static_cast<std::size_t>(pick(1, 64 * 1024)), static_cast<std::uint32_t>(rng()));
      if (!sendAll(fd, data)) {
        findings.fail("forward send failed", std::strerror(errno));
        break;
      }
      counters.add("forward bytes sent", static_cast<long long>(data.size()));
      // Example: with 7 rounds it leaves after sending round 3; with 1 round, right after the
      // first send.
      if (abandon && r == rounds / 2) {
        counters.add("forward connections abandoned mid-exchange");
        break;
      }
      const std::string back = recvUpTo(fd, data.size());
      counters.add("forward bytes received", static_cast<long long>(back.size()));
      // Compared whole, so a short reply counts as a difference too.
      if (back != data) {
        findings.fail("forwarded bytes differ",
                      "sent " + std::to_string(data.size()) + ", got " +
                          std::to_string(back.size()) +
                          (back.size() == data.size() ? " (same length)" : ""));
        break;
      }
      counters.add("forward exchanges verified");
      // One exchange in four is followed by a 1 to 20 ms pause.
      if (pick(0, 3) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 20)));
    }
  }
}

// ---- Samples of memory and descriptors ----

struct Sample {
  double t;  // seconds since the start
  long rss_kib = -1, hwm_kib = -1;
  int fds = -1;
};

Sample sampleOf(pid_t pid, double t) {
  Sample s{t};
  // VmRSS and VmHWM are in kB; substr(6) skips the label and stol skips the spaces and stops at "
  // kB". A process that has gone leaves rss_kib at -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::stol(line.substr(6));
  }
  // Counts the entries of /proc/pid/fd, without "." and "..".
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    int n = 0;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    s.fds = n;
  }
  return s;
}

// The sampler appends while the progress thread and judge read, hence mu.
struct Series {
  Series(std::string n, pid_t p) : name(std::move(n)), pid(p) {}

  std::string name;
  pid_t pid = -1;
  std::vector<Sample> samples;
  std::mutex mu;

  void take(double t) {
    auto s = sampleOf(pid, t);
    std::lock_guard lock(mu);
    // Samples of a process that could not be read are dropped.
    if (s.rss_kib >= 0) samples.push_back(s);
  }
};

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Checks one process's figures and prints them: the first sample after warm-up is the
// baseline, `settled` the reading once the load has stopped.
void judge(const Settings& s, Series& series, const Sample& settled, int fd_baseline,
           int fd_margin) {
  std::lock_guard lock(series.mu);
  if (series.samples.empty()) {
    findings.fail("no samples", series.name);
    return;
  }
  const Sample& first = series.samples.front();
  // The first sample at or after the warm-up becomes the baseline; the last one is used when none
  // is that late.
  Sample warm = series.samples.back();
  for (const auto& x : series.samples) {
    if (x.t >= s.warmup) {
      warm = x;
      break;
    }
  }
  long max_rss = 0;
  int max_fds = 0;
  for (const auto& x : series.samples) {
    max_rss = std::max(max_rss, x.rss_kib);
    max_fds = std::max(max_fds, x.fds);
  }
  std::printf(
      "%s: RSS KiB first %ld, after warm-up %ld (t=%.0fs), settled end %ld, max %ld, VmHWM %ld | "
      "fds first %d, after warm-up %d, settled end %d, max %d | %zu samples\n",
      series.name.c_str(), first.rss_kib, warm.rss_kib, warm.t, settled.rss_kib, max_rss,
      settled.hwm_kib, first.fds, warm.fds, settled.fds, max_fds, series.samples.size());
  // Example: a warm RSS of 40000 KiB against 8 MiB gives max(8192, 10000) = 10000 KiB, so a
  // settled RSS above 50000 KiB fails.
  const long margin = std::max(static_cast<long>(s.rss_margin_mib * 1024),
                               static_cast<long>(warm.rss_kib * s.rss_margin_ratio));
  if (settled.rss_kib > warm.rss_kib + margin) {
    findings.fail(series.name + " memory grew",
                  std::to_string(warm.rss_kib) + " KiB after warm-up, " +
                      std::to_string(settled.rss_kib) + " KiB at the end (margin " +
                      std::to_string(margin) + " KiB)");
  }
  // The descriptor baseline is read before the load starts, not after the warm-up.
  if (settled.fds > fd_baseline + fd_margin) {
    findings.fail(series.name + " descriptors grew",
                  std::to_string(fd_baseline) + " at the start, " + std::to_string(settled.fds) +
                      " at the end");
  }
}

int runSoak(const Settings& s) {
  std::printf(
      "soak: %.0f s, %d workers, tunnel cut every %.0f s, %d forward connections, seed %u\n",
      s.seconds, s.workers, s.drop_every, s.forward_connections, s.seed);
  std::fflush(stdout);

  // Two brokers: the one under stdio is cut periodically; the forward's never is, since a
  // forward ends its session with the tunnel and does not re-dial.
  testbed::Options stdio_broker;
  if (s.local_runtime) stdio_broker.args = {"-local"};
  testbed::Testbed tb_stdio(stdio_broker);
  testbed::Testbed tb_forward;
  // Each process gets its own configuration and device name, pointing at its own broker.
  const std::string stdio_cfg = tb_stdio.writeConfig(tb_stdio.dir() + "/cfg", {.device = "soak"});
  const std::string fwd_cfg = tb_forward.writeConfig(tb_forward.dir() + "/cfg", {.device = "fwd"});

  // A call the broker holds until it is cancelled or the tunnel goes, and one it answers late.
  tb_stdio.script({{"component", "runtime"},
                   {"method", "GET"},
                   {"path", "/v1/project/list"},
                   {"stall", true},
                   {"sticky", true}});
  // Paired with the held project_list script above; both stay in place for every request.
  tb_stdio.script({{"component", "runtime"},
                   {"method", "GET"},
                   {"path", "/v1/project/logs"},
                   {"delay_ms", 1500},
                   {"json", {{"name", "web"}, {"lines", json::array{"started"}}}},
                   {"sticky", true}});

  EchoService echo;
  constexpr int kRemotePort = 4100;
  // Routes port 4100 of sandbox soak to the echo service, so traffic through the forward is echoed
  // back.
  tb_forward.adminJson("PUT", "/admin/ports",
                       {{"sandbox", "soak"},
                        {"port", kRemotePort},
                        {"target", "127.0.0.1:" + std::to_string(echo.port())}});

  Child stdio({s.binary, "stdio"}, {"CORVANE_CONFIG=" + stdio_cfg});
  // Its local port is read from the banner on its stdout, not chosen here.
  Child forward({s.binary, "forward", "soak:" + std::to_string(kRemotePort), "--local", "0"},
                {"CORVANE_CONFIG=" + fwd_cfg});

  McpPeer mcp(stdio);
  Log stdio_log, forward_log;
  // The readers start before anything is written, so a full pipe never blocks the children.
  std::thread stdio_out([&] { readLines(stdio.stdoutFd(), [&](auto& l) { mcp.onLine(l); }); });
  std::thread stdio_err([&] { readLines(stdio.stderrFd(), [&](auto& l) { stdio_log.add(l); }); });
  std::thread forward_err(
      [&] { readLines(forward.stderrFd(), [&](auto& l) { forward_log.add(l); }); });
  std::mutex banner_mu;
  std::condition_variable banner_cv;
  int forward_port = 0;
  std::vector<std::string> forward_out;
  std::thread forward_outr([&] {
    readLines(forward.stdoutFd(), [&](const std::string& l) {
      static const std::regex re("tcp://localhost:(\\d+) ");
      std::smatch m;
      std::lock_guard lock(banner_mu);
      forward_out.push_back(l);
      // The port is published under banner_mu, and banner_cv wakes the start-up wait.
      if (std::regex_search(l, m, re)) forward_port = std::stoi(m[1]);
      banner_cv.notify_all();
    });
  });

  int code = 1;
  RunState run;
  run.settings = s;
  std::vector<std::thread> threads;
  // Used only on the exception path; it sets stopping so every loop ends, then joins them.
  auto teardown = [&] {
    run.stopping = true;
    for (auto& t : threads) t.join();
    threads.clear();
  };

  try {
    // ---- Start-up: the session, then one sandbox per worker ----
    auto init = mcp.send("initialize", {{"protocolVersion", "2025-06-18"},
                                        {"capabilities", json::object{}},
                                        {"clientInfo", {{"name", "soak"}, {"version", "1"}}}});
    // The session must be initialized before any tool call; notifications/initialized follows the
    // answer.
    if (mcp.wait(init, 30s, 30s) != Outcome::Ok) throw std::runtime_error("initialize failed");
    mcp.notify("notifications/initialized");
    {
      std::unique_lock lock(banner_mu);
      if (!banner_cv.wait_for(lock, 20s, [&] { return forward_port != 0; })) {
        throw std::runtime_error("corvane forward printed no banner");
      }
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < s.workers; ++i) {
      auto w = std::make_unique<Worker>();
      w->index = i;
      // Each worker gets its own seed derived from --seed, so a given seed repeats each worker's
      // choices.
      w->rng.seed(s.seed + static_cast<std::uint32_t>(i) * 7919u);
      w->sandbox_id = "soak-" + std::to_string(i);
      w->tunnel_cuts = s.drop_every > 0;
      // Sandboxes are created one at a time before the load, and any failure aborts the run.
      auto c = mcp.send("tools/call", tool("sandbox_create", {{"sandbox_id", w->sandbox_id}}));
      if (mcp.wait(c, 30s, 30s) != Outcome::Ok) {
        throw std::runtime_error("sandbox_create failed: " + json::serialize(c->response));
      }
      // at() throws if the answer lacks the URL, which also sends the run to the catch.
      w->sandbox_url = std::string(
          c->response.at("result").at("structuredContent").at("sandbox_url").as_string());
      workers.push_back(std::move(w));
    }
    // One exchange through the forward first, so its idle baseline counts a settled session.
    {
      // A one-byte round trip proves the path through the forward works before the baseline is
      // read.
      e2e::Fd conn = e2e::dial(forward_port);
      if (conn.get() < 0 || !sendAll(conn.get(), "w") || recvUpTo(conn.get(), 1) != "w") {
        throw std::runtime_error("no echo through corvane forward");
      }
      std::this_thread::sleep_for(500ms);
    }

    Series stdio_series("stdio", stdio.pid()), forward_series("forward", forward.pid());
    // Baselines taken before the load; judge compares the settled end against them.
    const int forward_idle_fds = sampleOf(forward.pid(), 0).fds;
    const int stdio_start_fds = sampleOf(stdio.pid(), 0).fds;

    // ---- The load ----
    run.start = Clock::now();
    run.stop_at = run.start + std::chrono::milliseconds(static_cast<long long>(s.seconds * 1000));
    // Set before any worker starts, so the release loop never sees zero too early.
    run.workers_running = static_cast<int>(workers.size());
    for (auto& w : workers) {
      threads.emplace_back([&run, &mcp, wp = w.get()] { workerLoop(run, mcp, *wp); });
    }
    for (int i = 0; i < s.forward_connections; ++i) {
      threads.emplace_back([&run, forward_port, seed = s.seed + 100003u * (i + 1)] {
        forwardClient(run, forward_port, seed);
      });
    }
    std::atomic<int> drops{0};
    threads.emplace_back([&] {
      const auto period = std::chrono::milliseconds(
          static_cast<long long>((s.drop_every > 0 ? s.drop_every : s.seconds + 1) * 1000));
      // Example: 45 s with cuts every 15 s cuts at 15 and 30 s; 45 s is not before stop_at.
      for (auto next = run.start + period; s.drop_every > 0 && next < run.stop_at; next += period) {
        while (Clock::now() < next && !run.over()) std::this_thread::sleep_for(100ms);
        if (run.over()) break;
        const int before = stdio_log.reconnects();
        // Every other cut resets the connection instead of ending it.
        const bool reset = drops % 2 == 1;
        auto answer = tb_stdio.fault("drop", {{"reset", reset}});
        counters.add(reset ? "tunnel cuts by reset" : "tunnel cuts by end of stream");
        const int n = static_cast<int>(answer.at("dropped").to_number<std::int64_t>());
        drops += n;
        if (n != 1) findings.fail("tunnel cut did not find one tunnel", json::serialize(answer));
        // Waits for the total to pass the count read before this cut.
        if (!stdio_log.waitReconnects(before + 1, 30s)) {
          findings.fail("no reconnect after a tunnel cut", "drop " + std::to_string(drops));
        }
        // The broker keeps every request it saw; keep its memory out of the way.
        tb_stdio.clearRequests();
      }
      // Calls still held by the broker at the end are let go (their streams close), so that
      // every worker gets its last answer.
      while (run.workers_running > 0) {
        // Repeated every 500 ms, since a worker may send another held call after a release.
        tb_stdio.fault("release");
        std::this_thread::sleep_for(500ms);
      }
    });
    threads.emplace_back([&] {
      while (!run.over()) {
        const double t = seconds(run.start);
        stdio_series.take(t);
        forward_series.take(t);
        if (!stdio.alive()) findings.fail("stdio died", "at " + std::to_string(t) + " s");
        if (!forward.alive()) findings.fail("forward died", "at " + std::to_string(t) + " s");
        // A dead process stops the whole run instead of letting the workers time out.
        if (!stdio.alive() || !forward.alive()) {
          run.stopping = true;
          break;
        }
        const auto until =
            Clock::now() + std::chrono::milliseconds(static_cast<long long>(s.sample_every * 1000));
        while (Clock::now() < until && !run.over()) {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
    // Progress, so a long run by hand shows it is alive.
    threads.emplace_back([&] {
      auto next = run.start + 60s;
      while (!run.over()) {
        std::this_thread::sleep_for(200ms);
        if (Clock::now() < next) continue;
        next += 60s;
        // Holding the series lock keeps the sampler from appending while the last sample is read.
        std::lock_guard lock(stdio_series.mu);
        std::printf(
            "  t=%.0fs calls %lld, forwarded %lld bytes, drops %d, stdio RSS %ld KiB fds %d\n",
            seconds(run.start), counters.get("calls"), counters.get("forward bytes sent"),
            drops.load(), stdio_series.samples.empty() ? -1L : stdio_series.samples.back().rss_kib,
            stdio_series.samples.empty() ? -1 : stdio_series.samples.back().fds);
        std::fflush(stdout);
      }
    });
    // Workers finish the step they are in, so this join can outlast stop_at by up to an answer
    // timeout.
    for (auto& t : threads) t.join();
    threads.clear();
    const double ran = seconds(run.start);

    // ---- Settled: nothing in flight, the tunnel back, then the readings ----
    for (int i = 0; i < 100 && mcp.outstanding() > 0; ++i) std::this_thread::sleep_for(100ms);
    tb_stdio.tunnels(1, 10000);
    // Lets the process settle before the readings compared against the baselines.
    std::this_thread::sleep_for(2s);
    Sample stdio_end = sampleOf(stdio.pid(), ran);
    Sample forward_end = sampleOf(forward.pid(), ran);
    // Up to 10 s for the forward's descriptors to fall back to their idle count.
    for (int i = 0; i < 100 && forward_end.fds > forward_idle_fds; ++i) {
      std::this_thread::sleep_for(100ms);
      forward_end = sampleOf(forward.pid(), ran);
    }

    // ---- The ways out: end of input for stdio, an interrupt for forward ----
    stdio.closeStdin();
    auto stdio_code = stdio.wait(20s);
    ::kill(forward.pid(), SIGINT);
    auto forward_code = forward.wait(20s);
    // A nullopt also differs from 0, so a process still running is reported too.
    if (stdio_code != 0) {
      findings.fail("stdio exit status",
                    stdio_code ? std::to_string(*stdio_code) : std::string("still running"));
    }
    if (forward_code != 0) {
      findings.fail("forward exit status",
                    forward_code ? std::to_string(*forward_code) : std::string("still running"));
    }
    // Joined only after the children exited, when their pipes reach end of file.
    stdio_out.join();
    stdio_err.join();
    forward_err.join();
    forward_outr.join();

    // ---- Summary ----
    std::printf("\nran %.1f s with %d workers and %d forward connections (seed %u)\n", ran,
                s.workers, s.forward_connections, s.seed);
    for (const auto& [name, n] : counters.all()) {
      if (name.rfind("op ", 0) != 0) std::printf("%-46s %lld\n", name.c_str(), n);
    }
    std::printf("%-46s %d\n", "tunnel cuts", drops.load());
    std::printf("%-46s %d\n", "reconnects logged", stdio_log.reconnects());
    std::printf("calls by operation:\n");
    for (const auto& [name, n] : counters.all()) {
      // name + 3 skips the "op " prefix.
      if (name.rfind("op ", 0) == 0) std::printf("  %-44s %lld\n", name.c_str() + 3, n);
    }
    std::printf(
        "errors where success was possible (most frequent; cuts and cancels explain them):\n");
    unexpected_errors.print(12);
    judge(s, stdio_series, stdio_end, stdio_start_fds, s.fd_margin);
    // The forward process gets no descriptor margin at all.
    judge(s, forward_series, forward_end, forward_idle_fds, 0);
    // Each cut must produce exactly one logged reconnect.
    if (drops != stdio_log.reconnects()) {
      findings.fail("reconnects differ from cuts", std::to_string(drops) + " cuts, " +
                                                       std::to_string(stdio_log.reconnects()) +
                                                       " reconnects");
    }
    // Log lines of stdio other than the reconnect cycle and the post-create hook, for a look.
    std::map<std::string, int> other;
    // The remaining lines are folded by errorKind, so like messages are counted together.
    for (const auto& l : stdio_log.lines()) {
      if (l.find("zeq: tunnel session closed; reconnecting") != std::string::npos ||
          l.find("zeq: tunnel reconnected") != std::string::npos ||
          l.find("zeq: dialing broker") != std::string::npos) {
        continue;
      }
      ++other[errorKind(e2e::logMessage(l))];
    }
    std::printf("other stdio log lines: %zu kinds\n", other.size());
    for (const auto& [l, n] : other) std::printf("  %5d  %s\n", n, l.c_str());
    // Any stderr output from forward counts as a failure.
    for (const auto& l : forward_log.lines()) findings.fail("forward wrote to stderr", l);
    findings.print();
    code = findings.empty() ? 0 : 1;
    std::printf("%s\n", code == 0 ? "SOAK PASSED" : "SOAK FAILED");
  } catch (const std::exception& e) {
    // Threads are stopped first, so none writes to the children after they are killed.
    teardown();
    std::printf("SOAK FAILED: %s\n", e.what());
    for (const auto& l : stdio_log.lines()) std::printf("  stdio: %s\n", l.c_str());
    for (const auto& l : forward_log.lines()) std::printf("  forward: %s\n", l.c_str());
    findings.print();
    ::kill(stdio.pid(), SIGKILL);
    ::kill(forward.pid(), SIGKILL);
    stdio.closeStdin();
    stdio_out.join();
    stdio_err.join();
    forward_err.join();
    forward_outr.join();
    return 1;
  }
  return code;
}

}  // namespace
}  // namespace corvane::soak

// With SIGPIPE ignored, a write to a dead child's stdin or to a closed socket returns EPIPE
// instead of ending the soak.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto settings = corvane::soak::parseSettings(argc, argv);
  int code = corvane::soak::runSoak(settings);
  std::fflush(stdout);
  return code;
}
