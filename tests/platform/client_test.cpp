// The platform API client against a scripted transport: what goes on the wire for each
// operation (method, URL, headers, body bytes), what comes back, and every error text.

#include "platform/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/error.hpp"
#include "json/json.hpp"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;

// Base URL of the provisioner. The client gets it in SetUp with extra trailing slashes, and it
// comes back as the prefix P of every expected provisioner URL. The fake transport never connects
// to any host, so the name is only text here.
constexpr std::string_view kProvisioner = "http://provisioner.corvane.invalid";
// Base URL of a sandbox runtime, port included. It is passed unchanged to every runtime operation
// (Exec, ReadFile, Bg*, Project*, contexts) and appears as the prefix S of their expected URLs.
constexpr std::string_view kSandbox = "http://sb-1.sandboxes.example:8080";

// What the fake answers one request with.
struct Answer {
  // A default Answer is status 200 with no pieces, so its body ends at once with a clean
  // zero-length read. When several fields are set, FakeBody::read checks them in this order:
  // endless first, then stall_read, then read_error, then the clean end.
  int status = 200;
  // The body arrives in these pieces, one per read.
  std::vector<std::string> pieces;
  // Reported once the pieces are used up, instead of the end of the body.
  std::optional<Error> read_error;
  // Fails the exchange itself.
  std::optional<Error> send_error;
  // Never answers (until cancelled).
  bool stall_send = false;
  // Delivers the pieces, then never reads again (until cancelled).
  bool stall_read = false;
  // Called as the read stalls, once every piece has been delivered.
  std::function<void()> on_stall;
  // After the pieces, `endless` comes again and again: an answer that never ends.
  std::string endless;
};

// After the last piece, read_error (when given) replaces the clean end of the body. This is how
// every body that breaks off partway is scripted.
Answer answer(int status, std::vector<std::string> pieces, std::optional<Error> read_error = {}) {
  Answer a;
  a.status = status;
  a.pieces = std::move(pieces);
  a.read_error = std::move(read_error);
  return a;
}
// A single-piece body still arrives in more than one read when the reader's buffer is smaller than
// the piece: FakeBody::read carries on from offset_. An empty string here behaves like no pieces
// at all, because read skips any piece that is already used up.
Answer answer(int status, std::string body) {
  return answer(status, std::vector<std::string>{std::move(body)});
}
// roundTrip returns this error before it makes any body, so no close or abort is counted.
// TerminalFailuresCarryWhatTheCommandsWord expects 0 closes for exactly these answers.
Answer sendFails(Error e) {
  Answer a;
  a.send_error = std::move(e);
  return a;
}
// roundTrip suspends in stall() for this answer and returns operation_aborted only after the
// awaiting coroutine has been cancelled.
Answer stalledSend() {
  Answer a;
  a.stall_send = true;
  return a;
}
// Status 200 and `first` are delivered, then the next read suspends. Tests use it to cancel a call
// while the client is reading a body rather than waiting for the answer.
Answer stalledRead(std::string first) {
  Answer a = answer(200, std::move(first));
  a.stall_read = true;
  return a;
}

// Waits for ever; gives up only when the awaiting operation is cancelled.
asio::awaitable<void> stall() {
  // The expiry is the largest time_point, so the timer never fires by itself; only cancellation of
  // the awaiting operation ends the wait.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  // redirect_error stores the cancellation code in ec instead of throwing, so stall() returns
  // normally and each caller picks the error it reports.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Serves one Answer's pieces through the http::Body interface. Each close and each abort bumps a
// counter it shares with FakeTransport, so tests can check that every body the client got was
// finished exactly once.
class FakeBody final : public http::Body {
 public:
  // The counters are shared_ptrs because the body is moved into the Response and owned by the
  // client, which may destroy it well before the test reads the counts.
  FakeBody(Answer a, std::shared_ptr<int> closes, std::shared_ptr<int> aborts)
      : a_(std::move(a)), closes_(std::move(closes)), aborts_(std::move(aborts)) {}
  // Each call copies from one piece at most, so a piece boundary always ends a read. For example,
  // a piece "abcdef" read into a 4-byte buffer returns 4 bytes, then 2, and the next call moves on
  // to the following piece.
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    // Steps past pieces already copied in full, and past empty ones, and resets offset_ so the
    // copy starts at the new piece's first byte.
    while (next_ < a_.pieces.size() && offset_ == a_.pieces[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    // For an endless answer, another copy is appended each time the pieces run out, so next_ never
    // reaches the end. Only a bound inside the client can stop the reading.
    if (next_ == a_.pieces.size() && !a_.endless.empty()) {
      a_.pieces.push_back(a_.endless);
    }
    // The script is used up. From here the body stalls, fails with read_error, or ends cleanly
    // with a zero-byte read.
    if (next_ == a_.pieces.size()) {
      if (a_.stall_read) {
        // on_stall runs synchronously before the suspension. ExecCodeCancelledMidStream uses it to
        // post a cancel that is handled only once this read is waiting.
        if (a_.on_stall) a_.on_stall();
        co_await stall();
        // Once cancelled, the read reports operation_aborted, as a real stream read that was cut
        // short would.
        co_return Error(asio::error::operation_aborted);
      }
      // next_ stays at the end, so every later read returns the same read_error again.
      if (a_.read_error) co_return *a_.read_error;
      co_return std::size_t{0};
    }
    const std::string& piece = a_.pieces[next_];
    // The copy is bounded both by the caller's buffer and by the bytes still left in the current
    // piece.
    const std::size_t n = std::min(buf.size(), piece.size() - offset_);
    std::memcpy(buf.data(), piece.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  // Response bodies are only read in these tests; any write fails.
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer) override {
    co_return Error("not writable");
  }
  // Counts a close, unless abort() came first. A body that is aborted and then closed therefore
  // counts once, as an abort, which AnswersPastTheirBoundsAreRefusedAtOnce relies on when it sums
  // closes and aborts.
  asio::awaitable<Result<void>> close() override {
    if (aborted_) co_return Result<void>{};  // as a stream's body does once it is reset
    // Closing reads the rest of an answer first, which for an endless one never ends.
    if (!a_.endless.empty()) ADD_FAILURE() << "an endless answer was closed, not aborted";
    // For an endless answer the failure is added first, but the close is still counted, so the
    // totals stay consistent.
    ++*closes_;
    co_return Result<void>{};
  }
  // Marks the body aborted so that a later close() is silent and uncounted.
  void abort() override {
    aborted_ = true;
    ++*aborts_;
  }

 private:
  Answer a_;
  std::shared_ptr<int> closes_;
  std::shared_ptr<int> aborts_;
  // Index of the piece the next read copies from.
  std::size_t next_ = 0;
  // Bytes of pieces[next_] already handed out.
  std::size_t offset_ = 0;
  bool aborted_ = false;
};

// Records each request and answers from the script, in order.
class FakeTransport final : public http::Transport {
 public:
  // Every request in arrival order, including those whose send then fails or stalls. Tests either
  // clear it or compare sizes before and after a call.
  std::vector<http::OutgoingRequest> requests;
  // Consumed front first, one per request. When it is empty, roundTrip answers 200 "{}", so an
  // unscripted extra request succeeds and only shows up in the request count.
  std::deque<Answer> answers;
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  std::shared_ptr<int> aborts = std::make_shared<int>(0);
  // Number of bodies handed out, which is the number of answers that got past the send step. Tests
  // compare it with closes to prove every body was closed.
  int bodies = 0;

  // The request is stored before the answer is looked at, so stalled and failed sends still appear
  // in requests.
  asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    requests.push_back(std::move(req));
    // The front answer is moved out here and popped on the next line; with no answer scripted, the
    // default is built instead.
    Answer a = answers.empty() ? answer(200, "{}") : std::move(answers.front());
    if (!answers.empty()) answers.pop_front();
    // A stalled send takes precedence over send_error and over the status of the same answer.
    if (a.stall_send) {
      co_await stall();
      co_return Error(asio::error::operation_aborted);
    }
    // Send failures return before any body exists and before bodies is incremented.
    if (a.send_error) co_return *a.send_error;
    http::Response resp;
    resp.status_code = a.status;
    resp.status = std::to_string(a.status);
    // The whole Answer, with its flags and pieces, moves into the body together with the shared
    // counters.
    resp.body = std::make_unique<FakeBody>(std::move(a), closes, aborts);
    ++bodies;
    co_return resp;
  }
};

// Spawns op on io and drives io until no work is left, then returns the op's value. This is how a
// test blocks on one client call.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  // The handler rethrows an exception from the coroutine so that it escapes io.run() and fails the
  // test. It captures out by reference, which works because run does not return before io has
  // finished.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // io_ is run several times in one test; once run() has returned, the context runs nothing more
  // until restart() is called.
  io.restart();
  io.run();
  // io.run() returns only when nothing is pending, so an operation that never completed leaves out
  // empty at this point.
  if (!out) ADD_FAILURE() << "the operation did not finish";
  return std::move(*out);
}

// Results as comparable text: the value as JSON, or the error's message.
template <class T>
std::string describe(const Result<T>& r) {
  // Failures render as "error: " plus the message; tests match on that prefix.
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    // Generic objects as the tools write them, keys sorted.
    return json::marshal(json::toValue(*r));
  }
}

// A Reply holds a value even when it failed, so the value is always marshalled and any error is
// appended. An exec refused with "session busy" gives the record followed by " error: session
// busy".
template <class T>
std::string describe(const Reply<T>& r) {
  std::string s = json::marshal(*r);
  if (!r) s += " error: " + r.error().message();
  return s;
}

// The request as the test compares it.
struct Sent {
  // The request flattened into plain strings, so one EXPECT_EQ per part can name the field that
  // differs.
  std::string method;
  std::string url;
  std::string content_type;  // "-" when absent
  std::string api_key;       // "-" when absent
  std::string accept;        // "-" when absent
  std::string body;
};

// Absent headers become "-" so that a missing header can be told apart from one sent empty.
Sent sent(const http::OutgoingRequest& r) {
  const auto header = [&](std::string_view name) {
    return r.head.headers.has(name) ? std::string(r.head.headers.get(name)) : std::string("-");
  };
  return Sent{r.head.method,          http::urlString(r.head.url),
              header("Content-Type"), header("X-Sandbox-API-Key"),
              header("Accept"),       r.body};
}

using Env = std::map<std::string, std::string>;
using Invoke = asio::awaitable<std::string> (*)(const Client*, ContextPtr);

// Each test gets a fresh FakeTransport, a client built on it with no API key, and one Context
// bound to io_'s executor.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own shared_ptr to the transport so it can still script answers and read
    // requests after handing the transport to http::Client.
    transport_ = std::make_shared<FakeTransport>();
    // Every trailing "/" of the base URL goes.
    client_ = NewClient(std::string(kProvisioner) + "///", "",
                        std::make_shared<http::Client>(transport_));
    // Every call in a test uses this same context; Operations checks that the transport receives
    // this exact pointer. The cancellation test replaces it, because a cancelled context stays
    // cancelled.
    ctx_ = Context::make(io_.get_executor());
  }

  // Runs one Invoke on the fixture's client unless another client is passed, as the keyed-client
  // tests do. Capture-free lambdas become an Invoke through unary +.
  std::string call(Invoke op, const Client* c = nullptr) {
    return run(io_, op(c != nullptr ? c : client_.get(), ctx_));
  }

  // Members are destroyed in reverse order, so ctx_ and client_, which refer to io_'s executor, go
  // before io_ does.
  asio::io_context io_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<Client> client_;
  ContextPtr ctx_;
};

// ---------------------------------------------------------------------------------------------
// Each operation: the request it sends and what it makes of the answer.

struct OpCase {
  // Shown by SCOPED_TRACE, so a failing assertion names its case.
  const char* name;
  Invoke op;
  Answer answer;
  // Of this field, Operations compares only method, url, content_type and body; it checks the API
  // key and Accept headers against "-" directly.
  Sent want_sent;
  // The expected describe() text: a value as sorted JSON, "ok", or an error.
  std::string want;
};

// Kept as std::string so that expected URLs can be built with + from them.
const std::string P(kProvisioner);
const std::string S(kSandbox);
// Nested object with keys out of order at both levels; kObjectSorted is the same value with every
// key sorted.
const std::string kObject = R"({"z":1,"a":{"y":[true,null],"b":"x"}})";
const std::string kObjectSorted = R"({"a":{"b":"x","y":[true,null]},"z":1})";

// Each case scripts one answer and runs its operation once. The test then checks the described
// result, the exact request on the wire, its context, and that the answer's body was closed.
TEST_F(ClientTest, Operations) {
  // SandboxInfo in its marshalled form. The first case decodes to this even though its answer
  // writes "SANDBOX_ID" in capitals and carries an unknown "x": key matching ignores case, and
  // unknown keys are dropped.
  const std::string info = R"({"sandbox_id":"sb-1","sandbox_url":"http://sb","status":"ready"})";
  const OpCase cases[] = {
      {"create with every field",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         co_return describe(co_await c->CreateSandbox(ctx, "sb-1", 3600, "gvisor"));
       },
       answer(201, R"({"SANDBOX_ID":"sb-1","sandbox_url":"http://sb","status":"ready","x":[1]})"),
       {"POST", P + "/api/sandboxes", "application/json", "-", "-",
        R"({"sandbox_id":"sb-1","ttl_seconds":3600,"runtime_class":"gvisor"})"},
       info},
      {"create leaves empty options out",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // A zero ttl and an empty runtime are left out of the body. expires_at shows in the
         // result only when the answer carries it, unlike the three fields in info.
         co_return describe(co_await c->CreateSandbox(ctx, "sb-1", 0, ""));
       },
       answer(200, R"({"sandbox_id":"sb-1","expires_at":"2026-01-01T00:00:00Z"})"),
       {"POST", P + "/api/sandboxes", "application/json", "-", "-", R"({"sandbox_id":"sb-1"})"},
       R"({"sandbox_id":"sb-1","sandbox_url":"","status":"","expires_at":"2026-01-01T00:00:00Z"})"},
      {"list",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Entries with missing fields decode to empty strings, and their order is kept.
         co_return describe(co_await c->ListSandboxes(ctx));
       },
       answer(200, R"({"sandboxes":[{"sandbox_id":"a"},{"sandbox_id":"b","status":"gone"}]})"),
       {"GET", P + "/api/sandboxes", "-", "-", "-", ""},
       R"([{"sandbox_id":"a","sandbox_url":"","status":""},)"
       R"({"sandbox_id":"b","sandbox_url":"","status":"gone"}])"},
      {"list without the wrapper key",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Without the "sandboxes" key the list stays empty and marshals as null, not [].
         co_return describe(co_await c->ListSandboxes(ctx));
       },
       answer(200, R"({"other":1})"),
       {"GET", P + "/api/sandboxes", "-", "-", "-", ""},
       "null"},
      {"get encodes the id as one segment",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The id is one path segment: "/" becomes %2F, " " becomes %20 and "?" becomes %3F, so it
         // cannot add path levels or a query.
         co_return describe(co_await c->GetSandbox(ctx, "a/b c?d"));
       },
       answer(200, info),
       {"GET", P + "/api/sandboxes/a%2Fb%20c%3Fd", "-", "-", "-", ""},
       info},
      {"delete reads no answer",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The 204 answer has an empty body; the result is "ok" without the body being decoded.
         co_return describe(co_await c->DeleteSandbox(ctx, "sb-1"));
       },
       answer(204, std::vector<std::string>{}),
       {"DELETE", P + "/api/sandboxes/sb-1", "-", "-", "-", ""},
       "ok"},
      {"catalog without a kind has no query",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An empty kind adds no "?kind=" to the URL at all.
         co_return describe(co_await c->ListCatalog(ctx, ""));
       },
       answer(200,
              R"({"entries":[{"kind":"service","name":"trino","version":"4","description":"SQL",)"
              R"("tags":["sql"],"extra":{"env_vars":["TRINO_URL"]}}]})"),
       {"GET", P + "/api/catalog", "-", "-", "-", ""},
       R"([{"kind":"service","name":"trino","version":"4","description":"SQL","tags":["sql"],)"
       R"("extra":{"env_vars":["TRINO_URL"]}}])"},
      {"catalog kind is a query component",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // As a query component, a space becomes "+" here, while in a path segment it becomes %20.
         // "&" and "=" are escaped as %26 and %3D so the kind cannot add parameters.
         co_return describe(co_await c->ListCatalog(ctx, "dev dep&x=1"));
       },
       answer(200, R"({"entries":[]})"),
       {"GET", P + "/api/catalog?kind=dev+dep%26x%3D1", "-", "-", "-", ""},
       "[]"},
      {"bind without a version",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An empty version is left out of the bind body.
         co_return describe(co_await c->BindService(ctx, "sb-1", "trino", ""));
       },
       answer(200, R"({"service":"trino","env_vars":["TRINO_URL"]})"),
       {"POST", P + "/api/sandboxes/sb-1/bindings", "application/json", "-", "-",
        R"({"service":"trino"})"},
       R"({"service":"trino","env_vars":["TRINO_URL"]})"},
      {"bind with a version; no env_vars is null",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An answer without env_vars gives null in the result, and expires_at is kept.
         co_return describe(co_await c->BindService(ctx, "sb-1", "pg", "16"));
       },
       answer(200, R"({"service":"pg","version":"16","expires_at":"t"})"),
       {"POST", P + "/api/sandboxes/sb-1/bindings", "application/json", "-", "-",
        R"({"service":"pg","version":"16"})"},
       R"({"service":"pg","version":"16","env_vars":null,"expires_at":"t"})"},
      {"secret with an empty source comes from mcp",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The answer "not json" still yields "ok", so SetSecret does not decode the body. An
         // empty value is still sent, while an empty source becomes "mcp".
         co_return describe(co_await c->SetSecret(ctx, "sb-1", "API_KEY", "", ""));
       },
       answer(200, "not json"),
       {"POST", P + "/api/sandboxes/sb-1/secrets", "application/json", "-", "-",
        R"({"name":"API_KEY","value":"","source":"mcp"})"},
       "ok"},
      {"secret keeps a given source",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         co_return describe(co_await c->SetSecret(ctx, "sb-1", "K", "v<&>", "cli"));
       },
       answer(200, std::vector<std::string>{}),
       {"POST", P + "/api/sandboxes/sb-1/secrets", "application/json", "-", "-",
        R"({"name":"K","value":"v\u003c\u0026\u003e","source":"cli"})"},
       "ok"},
      {"secret names",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The names keep the order in which the platform sent them.
         co_return describe(co_await c->ListSecrets(ctx, "sb-1"));
       },
       answer(200, R"({"names":["A","B"]})"),
       {"GET", P + "/api/sandboxes/sb-1/secrets", "-", "-", "-", ""},
       R"(["A","B"])"},
      {"secret names null",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An explicit null list describes as null.
         co_return describe(co_await c->ListSecrets(ctx, "sb-1"));
       },
       answer(200, R"({"names":null})"),
       {"GET", P + "/api/sandboxes/sb-1/secrets", "-", "-", "-", ""},
       "null"},
      {"build sends an empty object",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The body is always "{}". The manifest's keys come back sorted: b,a becomes a,b.
         co_return describe(co_await c->Build(ctx, "sb-1"));
       },
       answer(200, R"({"image":"reg/app:1","manifest":{"b":1,"a":2}})"),
       {"POST", P + "/api/sandboxes/sb-1/build", "application/json", "-", "-", "{}"},
       R"({"image":"reg/app:1","manifest":{"a":2,"b":1}})"},
      {"deploy without a cluster sends an empty object",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // With an empty cluster the body is "{}". All six result fields appear, empty when the
         // answer lacks them.
         co_return describe(co_await c->Deploy(ctx, "sb-1", ""));
       },
       answer(200, R"({"deployment_id":"d1","public_url":"https://app"})"),
       {"POST", P + "/api/sandboxes/sb-1/deploy", "application/json", "-", "-", "{}"},
       R"({"deployment_id":"d1","cluster":"","name":"","public_url":"https://app","status":"",)"
       R"("created_at":""})"},
      {"deploy to a cluster",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         co_return describe(co_await c->Deploy(ctx, "sb-1", "eu-1"));
       },
       answer(200, "{}"),
       {"POST", P + "/api/sandboxes/sb-1/deploy", "application/json", "-", "-",
        R"({"cluster":"eu-1"})"},
       R"({"deployment_id":"","cluster":"","name":"","public_url":"","status":"",)"
       R"("created_at":""})"},

      // Runtime.
      {"exec",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The timeout goes out as a fractional number, 2.5. The result is taken from the "data"
         // member inside the success envelope.
         co_return describe(co_await c->Exec(ctx, S, "ls -l", "s1", "/workspace", 2.5));
       },
       answer(200, R"({"success":true,"data":{"session_id":"s1","status":"completed",)"
                   R"("output":"x\n","exit_code":2}})"),
       {"POST", S + "/v1/shell/exec", "application/json", "-", "-",
        R"({"command":"ls -l","id":"s1","exec_dir":"/workspace","timeout":2.5})"},
       R"({"session_id":"s1","status":"completed","output":"x\n","exit_code":2})"},
      {"exec refused with a message keeps the record",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // success false with a message becomes an error, yet the Reply keeps the decoded record,
         // whose status is "failed".
         co_return describe(co_await c->Exec(ctx, S, "ls", "", "", 0));
       },
       answer(200, R"({"success":false,"message":"session busy","data":{"status":"failed"}})"),
       {"POST", S + "/v1/shell/exec", "application/json", "-", "-", R"({"command":"ls"})"},
       R"({"session_id":"","status":"failed","output":"","exit_code":0} error: session busy)"},
      {"exec refused without a message is no error",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // success false with an empty message is not treated as a failure; the record comes back
         // as is, with exit_code 1.
         co_return describe(co_await c->Exec(ctx, S, "ls", "", "", 0));
       },
       answer(200, R"({"success":false,"message":"","data":{"exit_code":1}})"),
       {"POST", S + "/v1/shell/exec", "application/json", "-", "-", R"({"command":"ls"})"},
       R"({"session_id":"","status":"","output":"","exit_code":1})"},
      {"a sandbox URL is used as given",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Unlike the provisioner base URL, a sandbox URL is not trimmed: its trailing "/" gives
         // "//v1" in the path.
         co_return describe(co_await c->Exec(ctx, std::string(kSandbox) + "/", "ls", "", "", 0));
       },
       answer(200, R"({"success":true})"),
       {"POST", S + "//v1/shell/exec", "application/json", "-", "-", R"({"command":"ls"})"},
       R"({"session_id":"","status":"","output":"","exit_code":0})"},
      {"read file",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Zero start and end lines are left out. The answer comes back as a generic object with
         // its keys sorted.
         co_return describe(co_await c->ReadFile(ctx, S, "/a.txt", 0, 0));
       },
       answer(200, kObject),
       {"POST", S + "/v1/file/read", "application/json", "-", "-", R"({"file":"/a.txt"})"},
       kObjectSorted},
      {"read file lines",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         co_return describe(co_await c->ReadFile(ctx, S, "/a.txt", 3, 9));
       },
       answer(200, "null"),
       {"POST", S + "/v1/file/read", "application/json", "-", "-",
        R"({"file":"/a.txt","start_line":3,"end_line":9})"},
       "null"},
      {"write an empty file",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Empty content is still sent, and append=false is left out.
         co_return describe(co_await c->WriteFile(ctx, S, "/a", "", false));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/file/write", "application/json", "-", "-",
        R"({"file":"/a","content":""})"},
       "{}"},
      {"append",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // append is written only when true.
         co_return describe(co_await c->WriteFile(ctx, S, "/a", "x\n", true));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/file/write", "application/json", "-", "-",
        R"({"file":"/a","content":"x\n","append":true})"},
       "{}"},
      {"list files",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // recursive is sent as a JSON boolean.
         co_return describe(co_await c->ListFiles(ctx, S, "/w", true));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/file/list", "application/json", "-", "-",
        R"({"path":"/w","recursive":true})"},
       "{}"},
      {"find files",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The glob is passed unchanged in the body.
         co_return describe(co_await c->FindFiles(ctx, S, "/w", "*.py"));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/file/find", "application/json", "-", "-",
        R"({"path":"/w","glob":"*.py"})"},
       "{}"},
      {"search in a file",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The pattern is sent as a plain JSON string, not escaped further.
         co_return describe(co_await c->SearchInFile(ctx, S, "/a", "^def "));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/file/search", "application/json", "-", "-",
        R"({"file":"/a","regex":"^def "})"},
       "{}"},
      {"replace in a file writes every field",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Both strings are written even when new_str is empty, since an empty replacement is
         // meaningful.
         co_return describe(co_await c->ReplaceInFile(ctx, S, "/a", "x", ""));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/file/replace", "application/json", "-", "-",
        R"({"file":"/a","old_str":"x","new_str":""})"},
       "{}"},
      {"background start with env",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // No braced temporaries inside a coroutine here: GCC 12 mishandles them.
         Env env;
         env["B"] = "2";
         env["A"] = "1";
         // The env entries were inserted B then A but are marshalled sorted, A then B, because Env
         // is a std::map.
         co_return describe(co_await c->BgStart(ctx, S, "sleep 9", "", env));
       },
       answer(200, R"({"id":"bg-1"})"),
       {"POST", S + "/v1/shell/background", "application/json", "-", "-",
        R"({"command":"sleep 9","env":{"A":"1","B":"2"}})"},
       R"({"id":"bg-1"})"},
      {"background start without env",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An empty env map is left out of the body, as was the empty exec_dir in the previous
         // case.
         const Env none;
         co_return describe(co_await c->BgStart(ctx, S, "x", "/w", none));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/shell/background", "application/json", "-", "-",
        R"({"command":"x","exec_dir":"/w"})"},
       "{}"},
      {"background list",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // A GET with no body, so Content-Type is absent.
         co_return describe(co_await c->BgList(ctx, S));
       },
       answer(200, "{}"),
       {"GET", S + "/v1/shell/background", "-", "-", "-", ""},
       "{}"},
      {"background status",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // "bg/1" is escaped to bg%2F1 so the id stays one segment.
         co_return describe(co_await c->BgStatus(ctx, S, "bg/1"));
       },
       answer(200, "{}"),
       {"GET", S + "/v1/shell/background/bg%2F1", "-", "-", "-", ""},
       "{}"},
      {"background logs from 0",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // A cursor of 0 is still written into the query, unlike the zero values that are dropped
         // from bodies.
         co_return describe(co_await c->BgLogs(ctx, S, "bg-1", 0));
       },
       answer(200, "{}"),
       {"GET", S + "/v1/shell/background/bg-1/logs?cursor=0", "-", "-", "-", ""},
       "{}"},
      {"background logs from a negative cursor",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // A negative cursor is written in decimal as given, sign included.
         co_return describe(co_await c->BgLogs(ctx, S, "bg-1", -42));
       },
       answer(200, "{}"),
       {"GET", S + "/v1/shell/background/bg-1/logs?cursor=-42", "-", "-", "-", ""},
       "{}"},
      {"background interrupt has no body",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // POST with no body: no Content-Type, and the loop checks that content_length is 0.
         co_return describe(co_await c->BgInterrupt(ctx, S, "bg-1"));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/shell/background/bg-1/interrupt", "-", "-", "-", ""},
       "{}"},
      {"port wait",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // A zero timeout is left out; the port, 8000, is sent.
         const PortWaitRequest req{8000, 0};
         co_return describe(co_await c->PortWait(ctx, S, req));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/ports/wait", "application/json", "-", "-", R"({"port":8000})"},
       "{}"},
      {"port wait with a timeout",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The port is written even when 0; timeout_seconds appears only when nonzero.
         const PortWaitRequest req{0, 30};
         co_return describe(co_await c->PortWait(ctx, S, req));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/ports/wait", "application/json", "-", "-",
        R"({"port":0,"timeout_seconds":30})"},
       "{}"},
      {"project start",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // The project name goes in a JSON body.
         co_return describe(co_await c->ProjectStart(ctx, S, "api"));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/project/start", "application/json", "-", "-", R"({"name":"api"})"},
       "{}"},
      {"project stop",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Same body shape as start, sent to the stop path.
         co_return describe(co_await c->ProjectStop(ctx, S, "api"));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/project/stop", "application/json", "-", "-", R"({"name":"api"})"},
       "{}"},
      {"project restart",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // Same body shape again, sent to the restart path.
         co_return describe(co_await c->ProjectRestart(ctx, S, "api"));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/project/restart", "application/json", "-", "-", R"({"name":"api"})"},
       "{}"},
      {"project list",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // GET with no body.
         co_return describe(co_await c->ProjectList(ctx, S));
       },
       answer(200, "{}"),
       {"GET", S + "/v1/project/list", "-", "-", "-", ""},
       "{}"},
      {"project logs name is a query component",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // For logs, the name is a query component: "my app&x" becomes my+app%26x.
         co_return describe(co_await c->ProjectLogs(ctx, S, "my app&x"));
       },
       answer(200, "{}"),
       {"GET", S + "/v1/project/logs?name=my+app%26x", "-", "-", "-", ""},
       "{}"},
      {"project start-all has no body",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // POST with no body, like background interrupt.
         co_return describe(co_await c->ProjectStartAll(ctx, S));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/project/start-all", "-", "-", "-", ""},
       "{}"},
      {"create a context with the default language",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An empty language is left out and the given context_id is sent.
         co_return describe(co_await c->CreateContext(ctx, S, "", "ctx-1"));
       },
       answer(200, R"({"context_id":"ctx-1"})"),
       {"POST", S + "/v1/code/contexts", "application/json", "-", "-", R"({"context_id":"ctx-1"})"},
       R"({"context_id":"ctx-1"})"},
      {"create a context in a language",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // An empty context_id is left out and the language is sent.
         co_return describe(co_await c->CreateContext(ctx, S, "python", ""));
       },
       answer(200, "{}"),
       {"POST", S + "/v1/code/contexts", "application/json", "-", "-", R"({"language":"python"})"},
       "{}"},
      {"delete a context",
       +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
         // "ctx 1" is escaped to ctx%201 in the DELETE path.
         co_return describe(co_await c->DeleteContext(ctx, S, "ctx 1"));
       },
       answer(200, "{}"),
       {"DELETE", S + "/v1/code/contexts/ctx%201", "-", "-", "-", ""},
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that index 0 is this case's request.
    transport_->requests.clear();
    // Exactly one answer is scripted. A second request would get the default answer and fail the
    // size assertion below.
    transport_->answers = {c.answer};
    const int closes = *transport_->closes;
    EXPECT_EQ(call(c.op), c.want);
    ASSERT_EQ(transport_->requests.size(), 1u);
    const Sent got = sent(transport_->requests[0]);
    EXPECT_EQ(got.method, c.want_sent.method);
    EXPECT_EQ(got.url, c.want_sent.url);
    EXPECT_EQ(got.content_type, c.want_sent.content_type);
    // The fixture's client has an empty key, and no X-Sandbox-API-Key header is sent for it.
    EXPECT_EQ(got.api_key, "-");  // an empty key is not sent at all
    EXPECT_EQ(got.accept, "-");
    EXPECT_EQ(got.body, c.want_sent.body);
    // content_length equals the body's size in bytes, so it is 0 for requests without a body.
    EXPECT_EQ(transport_->requests[0].head.content_length, c.want_sent.body.size());
    // The context the operation was given reaches the transport as the same pointer.
    EXPECT_EQ(transport_->requests[0].context, ctx_);
    // One close per case, which holds even for answers such as SetSecret's whose body is never
    // decoded.
    EXPECT_EQ(*transport_->closes, closes + 1) << "the body is closed";
  }
}

TEST_F(ClientTest, APIKeyGoesOnEveryRequest) {
  // This client's base URL has no trailing slash; baseURL() below returns it unchanged.
  auto keyed = NewClient(std::string(kProvisioner), "secret-key",
                         std::make_shared<http::Client>(transport_));
  // One provisioner call and one sandbox-runtime call: the key goes to both hosts.
  transport_->answers = {answer(200, "{}"), answer(200, "{}")};
  call(
      +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
        co_return describe(co_await c->Deploy(ctx, "sb", ""));
      },
      keyed.get());
  call(
      +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
        co_return describe(co_await c->BgList(ctx, S));
      },
      keyed.get());
  ASSERT_EQ(transport_->requests.size(), 2u);
  for (const auto& r : transport_->requests) EXPECT_EQ(sent(r).api_key, "secret-key");
  // The string_view converts, so this compares the text of the two URLs.
  EXPECT_EQ(keyed->baseURL(), kProvisioner);

  // The key goes along on failures too, but never into the error texts a tool hands back.
  transport_->answers = {answer(401, R"({"message":"bad key"})"), answer(500, "boom"),
                         sendFails(Error("connection refused"))};
  // The three scripted failures are a 401 with a message, a 500 with a plain body and a send
  // failure. Each must render as an error whose text does not contain the key.
  for (int i = 0; i < 3; ++i) {
    std::string got = call(
        +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
          co_return describe(co_await c->BgList(ctx, S));
        },
        keyed.get());
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_EQ(got.find("secret-key"), std::string::npos) << got;
  }
  // Two successful calls plus three failures make 5 requests. Index 4 is the failed send, so the
  // key was on the request even though it never got an answer.
  ASSERT_EQ(transport_->requests.size(), 5u);
  EXPECT_EQ(sent(transport_->requests[4]).api_key, "secret-key");
}

// ---------------------------------------------------------------------------------------------
// Failures

Invoke createSandbox() {
  // Shared by the failure cases: a create with a zero ttl and no runtime, so only the answer
  // varies.
  return +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
    co_return describe(co_await c->CreateSandbox(ctx, "sb-1", 0, ""));
  };
}

Invoke bgList() {
  return +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
    // A runtime operation whose result is a generic object.
    co_return describe(co_await c->BgList(ctx, S));
  };
}

// Marshals the exec result only on success and shows only the message on failure; describe(Reply)
// would put both together.
Invoke execCode() {
  return +[](const Client* c, ContextPtr ctx) -> asio::awaitable<std::string> {
    auto r = co_await c->ExecCode(ctx, S, "ctx-1", "1", 0);
    // The partial record a failed ExecCode still carries is left out here.
    co_return r ? json::marshal(*r) : "error: " + r.error().message();
  };
}

// Each case runs one operation against one scripted answer and compares the full result text.
// Wants that start with "{" are successes; all others are error messages.
TEST_F(ClientTest, Failures) {
  // Failures that reach the platform are prefixed with the method and full URL, as in "POST
  // <P>/api/sandboxes: ".
  const std::string create = "POST " + P + "/api/sandboxes";
  const std::string bg = "GET " + S + "/v1/shell/background";
  struct Case {
    const char* name;
    Invoke op;
    Answer answer;
    std::string want;
  };
  // Cases, in order: a status of 399 still counts as success. The message key is matched
  // regardless of case. A message that is empty or not a string gives "status N: " followed by the
  // raw body, whitespace and newline included. The body is put back together across small pieces.
  // Decode errors name the target type and carry no URL. Read failures give "read response: ..."
  // whatever the status.
  const Case cases[] = {
      {"status 399 is success", createSandbox(), answer(399, R"({"sandbox_id":"x"})"),
       R"({"sandbox_id":"x","sandbox_url":"","status":""})"},
      {"the platform's message", createSandbox(), answer(429, R"({"message":"quota exceeded"})"),
       create + ": quota exceeded (status 429)"},
      {"message matched without regard to case", createSandbox(),
       answer(400, R"({"Message":"bad id"})"), create + ": bad id (status 400)"},
      {"an empty message shows the body", createSandbox(), answer(400, R"({"message":""})"),
       create + R"(: status 400: {"message":""})"},
      {"no message shows the body", createSandbox(), answer(500, R"( {"error": "x"} )"),
       create + R"(: status 500:  {"error": "x"} )"},
      {"a message that is not text shows the body", createSandbox(),
       answer(404, R"({"message":5})"), create + R"(: status 404: {"message":5})"},
      {"a plain text body", createSandbox(), answer(502, "bad gateway\n"),
       create + ": status 502: bad gateway\n"},
      {"an empty body", createSandbox(), answer(503, std::vector<std::string>{}),
       create + ": status 503: "},
      {"a body in small pieces", createSandbox(),
       answer(409, {"{\"mes", "sage\":", "\"al", "ready exists\"}"}),
       create + ": already exists (status 409)"},
      {"success that is not JSON", createSandbox(), answer(200, "not json"),
       "decode SandboxInfo: " + json::parse("not json").error().message()},
      {"success with an empty body", createSandbox(), answer(200, std::vector<std::string>{}),
       "decode SandboxInfo: unexpected end of JSON input"},
      {"success of the wrong shape", createSandbox(), answer(200, R"({"status":7})"),
       "decode SandboxInfo: json: cannot unmarshal number into field SandboxInfo.status of "
       "type string"},
      {"a runtime answer that is not an object", bgList(), answer(200, "[1]"),
       "decode map[string]any: json: cannot unmarshal array into value of type map[string]any"},
      {"the runtime's failure", bgList(), answer(404, R"({"message":"no such command"})"),
       bg + ": no such command (status 404)"},
      {"the HTTP client's failure", bgList(),
       sendFails(Error(http::Errc::no_response, "read response: no response")),
       bg + ": Get \"" + S + "/v1/shell/background\": read response: no response"},
      {"a body that breaks off", createSandbox(),
       answer(200, {"{\"sandbox_id\":"}, Error(http::Errc::unexpected_eof, "unexpected EOF")),
       "read response: unexpected EOF"},
      {"a failure body that breaks off", createSandbox(),
       answer(500, {"{\"message\":"}, Error(http::Errc::unexpected_eof, "unexpected EOF")),
       "read response: unexpected EOF"},
  };
  // The same fixture client and context serve every case; only the answer changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers = {c.answer};
    const int closes = *transport_->closes;
    const int bodies = transport_->bodies;
    // Wants starting with "{" are compared as values; all others get the "error: " prefix that
    // describe adds.
    EXPECT_EQ(call(c.op), c.want.starts_with("{") ? c.want : "error: " + c.want);
    // Every body handed out is closed, including failure bodies and bodies cut short. A send
    // failure makes no body and so needs no close.
    EXPECT_EQ(*transport_->closes - closes, transport_->bodies - bodies) << "every body closed";
  }
}

// Errors are wrapped with context text, yet error().is() still finds the underlying code. The
// three answers are used one per GetSandbox call, in the order of wants.
TEST_F(ClientTest, CausesStayTestable) {
  transport_->answers = {
      sendFails(Error(http::Errc::no_response, "no response")),
      answer(200, {"{"}, Error(http::Errc::unexpected_eof, "unexpected EOF")),
      answer(200, "{"),
  };
  // In order: the send failure maps to no_response, the body that breaks off to unexpected_eof,
  // and the lone "{" to the JSON syntax error.
  const std::vector<boost::system::error_code> wants = {make_error_code(http::Errc::no_response),
                                                        make_error_code(http::Errc::unexpected_eof),
                                                        make_error_code(json::Errc::syntax)};
  for (const auto& want : wants) {
    auto r = run(io_, client_->GetSandbox(ctx_, "sb-1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(want)) << r.error().message();
  }
}

// A URL that does not parse fails with "build request: " before anything reaches the transport.
// Both a plain runtime call and ExecCode are covered.
TEST_F(ClientTest, URLThatDoesNotParseSendsNothing) {
  auto r = run(io_, client_->BgList(ctx_, "not a url"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("build request: ")) << r.error().message();
  auto e = run(io_, client_->ExecCode(ctx_, "::", "ctx-1", "1", 0));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("build request: ")) << e.error().message();
  EXPECT_TRUE(transport_->requests.empty());
}

// A cancelled tool call stops waiting, whether the answer or its body is what is awaited.
asio::awaitable<void> cancelSoon(ContextPtr ctx) {
  // Waits 1 ms and then cancels ctx. By then the call, which has nothing else to wait on, is
  // suspended in the fake's stall.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  // Cancelling the context is what makes the client's pending operation end with
  // operation_aborted.
  ctx->cancel();
}

// Cancelling a call stops it whether it is waiting for the answer or reading the body. Both the
// text "context canceled" and the operation_aborted cause must hold.
TEST_F(ClientTest, CancellationAbortsTheRequestInFlight) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"waiting for the answer", stalledSend(),
       "GET " + S + "/v1/shell/background: Get \"" + S +
           "/v1/shell/background\": context canceled"},
      {"reading the body", stalledRead("{"), "read response: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh context, because the previous case's context is already cancelled.
    ctx_ = Context::make(io_.get_executor());
    transport_->answers = {c.answer};
    // Detached: the canceller runs alongside the call on the same io_ and its result is not
    // needed.
    asio::co_spawn(io_, cancelSoon(ctx_), asio::detached);
    auto r = run(io_, client_->BgList(ctx_, S));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The message reads "context canceled" while the cause is still testable as asio's
    // operation_aborted.
    EXPECT_TRUE(r.error().is(asio::error::operation_aborted));
  }
  // Already cancelled: nothing is sent.
  transport_->requests.clear();
  // ctx_ is still the last case's cancelled context, so the call fails before sending anything.
  auto r = run(io_, client_->BgList(ctx_, S));
  EXPECT_FALSE(r);
  EXPECT_TRUE(transport_->requests.empty());
}

// ---------------------------------------------------------------------------------------------
// Code execution

constexpr std::string_view kStream =
    "event: stream\ndata: {\"name\":\"stdout\",\"text\":\"hi\\n\"}\n\n"
    "event: result\ndata: {\"data\":{\"text/plain\":\"2\"},\"execution_count\":3}\n\n"
    "event: reply\ndata: {\"status\":\"ok\",\"execution_count\":3}\n\n"
    "event: done\ndata: {\"dropped\":0}\n\n";
// The four events of kStream folded into one record: status and execution_count from "reply",
// stdout from the "stream" text, and result from the "result" event's data. The "done" event adds
// nothing.
constexpr std::string_view kFolded =
    R"({"status":"ok","execution_count":3,"stdout":"hi\n","result":{"text/plain":"2"}})";

// Cuts s into n-byte pieces with a shorter last one: a 30-byte string cut by 7 gives 7, 7, 7, 7
// and 2 bytes.
std::vector<std::string> pieces(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

// The stream arrives in 7-byte pieces, so event lines are split across reads, and the folded
// record must still come out whole.
TEST_F(ClientTest, ExecCode) {
  transport_->answers = {answer(200, pieces(kStream, 7))};
  // The context id "ctx/1" is escaped into one path segment, and the code's newline is escaped in
  // the JSON body.
  auto r = run(io_, client_->ExecCode(ctx_, S, "ctx/1", "print('hi')\n1+1", 30));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::marshal(*r), kFolded);
  ASSERT_EQ(transport_->requests.size(), 1u);
  const Sent got = sent(transport_->requests[0]);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.url, S + "/v1/code/contexts/ctx%2F1/exec");
  EXPECT_EQ(got.content_type, "application/json");
  // Only code execution asks for an event stream; all other operations send no Accept header.
  EXPECT_EQ(got.accept, "text/event-stream");
  EXPECT_EQ(got.api_key, "-");
  EXPECT_EQ(got.body, R"({"code":"print('hi')\n1+1","timeout":30})");
  // The first body of this test is closed once the stream has ended.
  EXPECT_EQ(*transport_->closes, 1);

  // No timeout: the key is left out and the runtime's default applies. The key goes along.
  auto keyed = NewClient(P, "k", std::make_shared<http::Client>(transport_));
  // This time the whole stream arrives in one piece.
  transport_->answers = {answer(200, std::string(kStream))};
  r = run(io_, keyed->ExecCode(ctx_, S, "ctx-1", "1", 0));
  ASSERT_TRUE(r);
  // Index 1 is the second request of the test. A timeout of 0 is left out of the body.
  EXPECT_EQ(transport_->requests[1].body, R"({"code":"1"})");
  EXPECT_EQ(sent(transport_->requests[1]).api_key, "k");
}

// A failed ExecCode still carries a record. It is {"status":""} when no stream was read, and when
// a stream breaks off it keeps "incomplete" and whatever output had arrived.
TEST_F(ClientTest, ExecCodeFailures) {
  const std::string url = S + "/v1/code/contexts/ctx-1/exec";
  struct Case {
    const char* name;
    Answer answer;
    std::string want_error;
    std::string want_result;
  };
  // Send and status failures are prefixed "exec: ", and the send case names the full URL with
  // "Post". A failure body cut short still shows the bytes that came ("busy"). A success stream
  // cut short gives only the read error's own text.
  const Case cases[] = {
      {"the runtime's message", answer(404, R"({"message":"context not found"})"),
       "exec: context not found (status 404)", R"({"status":""})"},
      {"a body without a message", answer(500, "kernel died"), "exec: status 500: kernel died",
       R"({"status":""})"},
      {"a failure body that breaks off keeps what came",
       answer(503, {"busy"}, Error(http::Errc::unexpected_eof, "unexpected EOF")),
       "exec: status 503: busy", R"({"status":""})"},
      {"the HTTP client's failure",
       sendFails(Error(http::Errc::no_response, "tunnel: session closed")),
       "exec: Post \"" + url + "\": tunnel: session closed", R"({"status":""})"},
      {"a stream that breaks off keeps what arrived",
       answer(200, {"event: stream\ndata: {\"text\":\"partial\"}\n\nevent: reply\ndata: {\"sta"},
              Error(http::Errc::unexpected_eof, "unexpected EOF")),
       "unexpected EOF", R"({"status":"incomplete","stdout":"partial"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers = {c.answer};
    const int closes = *transport_->closes;
    const int bodies = transport_->bodies;
    // Each case makes one fresh call on the shared fixture context.
    auto r = run(io_, client_->ExecCode(ctx_, S, "ctx-1", "1", 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_error);
    EXPECT_EQ(json::marshal(*r), c.want_result);
    // Every body handed out is closed, including failure bodies and streams cut short.
    EXPECT_EQ(*transport_->closes - closes, transport_->bodies - bodies);
  }
}

// Cancelling during a stream returns the output read so far, marked incomplete, and still closes
// the body.
TEST_F(ClientTest, ExecCodeCancelledMidStream) {
  // Cancelled only once the first event has been read, however slow the build.
  Answer a = stalledRead("event: stream\ndata: {\"text\":\"a\"}\n\n");
  // The cancel is posted rather than called directly, so it runs only after the read has suspended
  // in stall(). The lambda captures its own copy of the context pointer.
  a.on_stall = [ctx = ctx_, ex = io_.get_executor()] { asio::post(ex, [ctx] { ctx->cancel(); }); };
  transport_->answers = {a};
  auto r = run(io_, client_->ExecCode(ctx_, S, "ctx-1", "1", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  // "a" comes from the single stream event delivered before the stall.
  EXPECT_EQ(r->Stdout, "a");
  EXPECT_EQ(r->Status, "incomplete");
  // A fresh fixture, so 1 means this body was closed exactly once.
  EXPECT_EQ(*transport_->closes, 1);
}

// A hostile or broken platform: answers past their bounds, most of them never ending. Each is
// refused with its bound's error as soon as the bound is passed, and its body aborted rather
// than read to an end that may never come.
Answer endless(int status, std::string first, std::string again) {
  // Delivers `first` once, then `again` over and over; FakeBody::read appends a copy each time the
  // pieces run out.
  Answer a = answer(status, std::move(first));
  a.endless = std::move(again);
  return a;
}

TEST_F(ClientTest, AnswersPastTheirBoundsAreRefusedAtOnce) {
  // One MiB of 'x' (1 << 20 bytes), repeated to make bodies that never end.
  const std::string mib(1 << 20, 'x');
  // Each event carries 64 KiB of output, so total output passes 16 MiB after about 256 events,
  // well before any single line grows long.
  const std::string output_event =
      "event: stream\ndata: {\"text\":\"" + std::string(64 << 10, 'o') + "\"}\n\n";
  // A tiny display event; what is bounded here is the number of displays, not their size.
  const std::string display_event = "event: display\ndata: {\"data\":{\"text/plain\":\"d\"}}\n\n";
  struct Case {
    const char* name;
    Invoke op;
    Answer answer;
    std::string want;
  };
  // Cases: http::kMaxBody spaces plus one byte, which is one byte past the body bound; JSON,
  // failure bodies and streams that never end; a line whose data never ends; a hundred-odd
  // displays. The exec failure case is matched only on its "exec: status 500: " prefix, since the
  // body that follows is cut at the bound.
  const Case cases[] = {
      {"a JSON answer of 16 MiB and a byte", bgList(),
       answer(200, {std::string(http::kMaxBody, ' '), "1"}),
       "read response: body larger than 16 MiB"},
      {"a JSON answer that never ends", bgList(), endless(200, "{\"a\":\"", mib),
       "read response: body larger than 16 MiB"},
      {"a failure answer that never ends", bgList(), endless(500, "", mib),
       "read response: body larger than 16 MiB"},
      {"event stream output that never ends", execCode(), endless(200, "", output_event),
       "event stream: longer than 16 MiB"},
      {"an event line past 8 MiB, then more and more", execCode(),
       endless(200, "event: stream\ndata: ", mib), "event stream: line longer than 8 MiB"},
      {"displays that never end", execCode(), endless(200, "", display_event),
       "event stream: more than 100 displays"},
      {"an exec failure answer that never ends", execCode(), endless(500, "", mib),
       "exec: status 500: "},
  };
  // Each case must fail with its bound's message and finish its body exactly once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers = {c.answer};
    const int closes = *transport_->closes;
    const int aborts = *transport_->aborts;
    const std::string got = call(c.op);
    // Only the prefix is compared, and only the first 200 characters are printed, because these
    // texts can be megabytes long.
    EXPECT_TRUE(got.starts_with("error: " + c.want)) << got.substr(0, 200);
    // Exactly one close or abort per call. An abort followed by a close counts only as the abort.
    EXPECT_EQ(*transport_->closes - closes + *transport_->aborts - aborts, 1);
  }
  // An answer of exactly the bound is read whole.
  transport_->answers = {answer(200, {"{\"a\":\"", std::string(http::kMaxBody - 8, 'x'), "\"}"})};
  // 6 bytes of "{\"a\":\"", kMaxBody - 8 x's and 2 bytes of "\"}" add up to exactly kMaxBody. The
  // marshalled result has the same bytes, so its size is kMaxBody.
  EXPECT_EQ(call(bgList()).size(), http::kMaxBody);
}

// ----//
// --------------------------------------------------------------------------------------------- The
// terminal commands' operations: the request each sends, and every part of a failure the command
// words itself.

// A call's outcome as comparable text: the value, or the failure's parts.
template <class T>
std::string describe(const CallOutcome<T>& r) {
  // A failure renders as "<step> <method> <path>". Status failures add the status and the body
  // that arrived; every other step adds ": " and the cause's message.
  if (!r) {
    const CallError& f = r.error();
    // The array is indexed by the step's integer value, so its order has to follow
    // CallError::Step's.
    static constexpr const char* kSteps[] = {"build", "send", "read", "status", "decode"};
    std::string s = std::string(kSteps[static_cast<int>(f.step)]) + " " + f.method + " " + f.path;
    if (f.step == CallError::Step::status) {
      s += " " + std::to_string(f.status) + " " + f.body;
    } else {
      s += ": " + f.cause.message();
    }
    return s;
  }
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::string>) {
    // String results are shown as returned, for example a deploy answer's raw body.
    return *r;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Each name is followed by ";", so an empty list renders as "".
    std::string s;
    for (const auto& n : *r) s += n + ";";
    return s;
  } else {
    // A service renders as Name|Description|Version|EnvVarsDeclared followed by ":" and each env
    // var with a trailing comma, for example pg|Postgres|16|3:PGHOST,PGPASSWORD,;.
    const auto one = [](const CatalogService& c) {
      std::string s = c.Name + "|" + c.Description + "|" + c.Version + "|" +
                      std::to_string(c.EnvVarsDeclared) + ":";
      for (const auto& v : c.EnvVars) s += v + ",";
      return s + ";";
    };
    if constexpr (std::is_same_v<T, std::optional<CatalogService>>) {
      // "none" stands for a lookup that found no service.
      return *r ? one(**r) : "none";
    } else {
      std::string s;
      for (const auto& c : *r) s += one(c);
      return s;
    }
  }
}

// judge decides from an operation's Accepts, an answer's status and an optional read error. Under
// failsFirst a cut body fails as "read" before the status is looked at. Under failsAfterStatus a
// refused status wins over the cut. Under ignored a cut does not count.
TEST(Judge, EachOperationTakesWhatItDeclares) {
  using S = Accepts::Status;
  using C = Accepts::Cut;
  struct Case {
    const char* name;
    Accepts accepts;
    int status;
    bool cut;
    const char* want;  // the step, or "taken"
  };
  const Case cases[] = {
      {"any status is a listing's answer", {S::any, C::failsFirst}, 500, false, "taken"},
      {"a cut listing fails whatever the status", {S::any, C::failsFirst}, 500, true, "read"},
      {"below 400 takes a 3xx", {S::below400, C::failsAfterStatus}, 399, false, "taken"},
      {"below 400 refuses 400", {S::below400, C::failsAfterStatus}, 400, false, "status"},
      {"a refused status stands with what arrived",
       {S::below400, C::failsAfterStatus},
       404,
       true,
       "status"},
      {"a cut success is no success", {S::below400, C::failsAfterStatus}, 200, true, "read"},
      {"only 200 refuses 201", {S::only200, C::failsFirst}, 201, false, "status"},
      {"a cut body fails before the status", {S::only200, C::failsFirst}, 500, true, "read"},
      {"a body never used may break off", {S::only200, C::ignored}, 200, true, "taken"},
      {"a refused status with an unused body", {S::only200, C::ignored}, 404, true, "status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A CallError serves only as the answer's holder here: its status and the body that arrived.
    CallError answer;
    answer.status = c.status;
    answer.body = "part";
    std::optional<Error> read_error;
    // A cut answer is one whose read ended with an error.
    if (c.cut) read_error = Error("unexpected EOF");
    auto r = judge(c.accepts, answer, read_error);
    // Any step other than read or status shows as "other", which no case expects.
    const std::string got = r                                           ? "taken"
                            : r.error().step == CallError::Step::read   ? "read"
                            : r.error().step == CallError::Step::status ? "status"
                                                                        : "other";
    EXPECT_EQ(got, c.want);
    // The body that arrived, "part", survives in the value when taken and in the error when
    // refused.
    EXPECT_EQ(r ? *r : r.error().body, "part") << "what arrived is kept";
  }
}

// The commands' operations take no context here, so nullptr is passed. Each case checks the result
// text and the exact request, checking only method, url, content type and body.
TEST_F(ClientTest, TerminalOperations) {
  // Three catalog entries. pg has its own fields plus an extra with a longer env list and another
  // version. The second has a numeric name and an empty extra list. trino's extra is a string
  // rather than an object.
  const std::string catalog =
      R"({"entries":[{"name":"pg","description":"Postgres","version":"15",)"
      R"("env_vars":["TOP"],"extra":{"env_vars":["PGHOST",7,"PGPASSWORD"],"version":"16"}},)"
      R"({"name":5,"extra":{"env_vars":[]}},{"name":"trino","extra":"none"}]})";
  const OpCase cases[] = {
      // Keys sorted, where the tool's secret body keeps name, value, source.
      {"secret staged",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         // The body's keys come out sorted (name, source, value), and the quote in the value is
         // escaped.
         const SecretRequest body{"N", "v\"1", "cli"};
         co_return describe(co_await c->StageSecret(nullptr, "a/b", body));
       },
       answer(201, R"({"ok":true})"),
       {"POST", P + "/api/sandboxes/a%2Fb/secrets", "application/json", "-", "-",
        R"({"name":"N","source":"cli","value":"v\"1"})"},
       R"({"ok":true})"},
      {"names listed, none read as empty",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         // With no "names" key the list is empty and renders as "". "sb 1" is escaped in the path.
         co_return describe(co_await c->ListSecretNames(nullptr, "sb 1"));
       },
       answer(200, R"({"other":1})"),
       {"GET", P + "/api/sandboxes/sb%201/secrets", "-", "-", "-", ""},
       ""},
      {"names in the platform's order",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         co_return describe(co_await c->ListSecretNames(nullptr, "sb"));
       },
       answer(200, R"({"names":["B","A"]})"),
       {"GET", P + "/api/sandboxes/sb/secrets", "-", "-", "-", ""},
       "B;A;"},
      {"deploy where the provisioner decides",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         const DeployRequest body{};
         // An empty DeployRequest sends "{}", and the empty answer comes back as an empty string.
         co_return describe(co_await c->RequestDeploy(nullptr, "sb", body));
       },
       answer(200, ""),
       {"POST", P + "/api/sandboxes/sb/deploy", "application/json", "-", "-", "{}"},
       ""},
      {"deploy to a cluster",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         const DeployRequest body{"prod"};
         // The raw answer text "queued" is the result, undecoded.
         co_return describe(co_await c->RequestDeploy(nullptr, "sb", body));
       },
       answer(200, "queued"),
       {"POST", P + "/api/sandboxes/sb/deploy", "application/json", "-", "-",
        R"({"cluster":"prod"})"},
       "queued"},
      // Sorted: the environment first, the version only when known.
      {"values bound at once",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         const StoredBindingRequest body{"pg", Env{{"B", "2"}, {"A", "1"}}, "15"};
         // The body's keys come out sorted, and so do the env keys (A before B).
         co_return describe(co_await c->BindValues(nullptr, "sb", body));
       },
       answer(200, "{}"),
       {"POST", P + "/api/sandboxes/sb/bindings", "application/json", "-", "-",
        R"({"env":{"A":"1","B":"2"},"service":"pg","version":"15"})"},
       "{}"},
      // Field order, and an environment the file does not hold written as null.
      {"stored binding",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         const StoredBindingRequest body{"pg", Env{{"A", "1"}}, "15"};
         // PostStoredBinding keeps the order service, env, version, and its answer body is never
         // decoded, so the result is "ok".
         co_return describe(co_await c->PostStoredBinding(nullptr, "sb", body));
       },
       answer(200, "not read"),
       {"POST", P + "/api/sandboxes/sb/bindings", "application/json", "-", "-",
        R"({"service":"pg","env":{"A":"1"},"version":"15"})"},
       "ok"},
      {"stored binding without values",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         const StoredBindingRequest body{"pg", std::nullopt, ""};
         // A nullopt env is written as null and an empty version is left out. A 201 is refused at
         // the status step, with the body "made" kept.
         co_return describe(co_await c->PostStoredBinding(nullptr, "sb", body));
       },
       answer(201, "made"),
       {"POST", P + "/api/sandboxes/sb/bindings", "application/json", "-", "-",
        R"({"service":"pg","env":null})"},
       "status POST /api/sandboxes/sb/bindings 201 made"},
      // What `extra` declares; members of another type read as "".
      {"services listed whatever the status",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         // The listing is taken even with status 500. pg declares 3 env vars, counting the
         // non-string 7, but lists only its 2 strings. The entry's own env_vars ("TOP") are not
         // used. The numeric name reads as "". An extra that is not an object declares 0. In this
         // listing pg keeps version 15.
         co_return describe(co_await c->ListServices(nullptr));
       },
       answer(500, catalog),
       {"GET", P + "/api/catalog?kind=service", "-", "-", "-", ""},
       "pg|Postgres|15|3:PGHOST,PGPASSWORD,;|||0:;trino|||0:;"},
      // `extra` laid over the entry: its version and list win.
      {"service found",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         // Unlike the listing, FindService reports pg's version from extra, 16.
         co_return describe(co_await c->FindService(nullptr, "pg"));
       },
       answer(200, catalog),
       {"GET", P + "/api/catalog?kind=service", "-", "-", "-", ""},
       "pg|Postgres|16|3:PGHOST,PGPASSWORD,;"},
      {"service without extra",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         // trino's extra is not an object, so it declares nothing, and the entry has no other
         // fields.
         co_return describe(co_await c->FindService(nullptr, "trino"));
       },
       answer(200, catalog),
       {"GET", P + "/api/catalog?kind=service", "-", "-", "-", ""},
       "trino|||0:;"},
      {"service not in the catalog",
       +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
         // "PG" finds nothing, so names are matched with case.
         co_return describe(co_await c->FindService(nullptr, "PG"));
       },
       answer(200, catalog),
       {"GET", P + "/api/catalog?kind=service", "-", "-", "-", ""},
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers = {c.answer};
    // requests is not cleared between cases, so the new request is found by its position after
    // before.
    const std::size_t before = transport_->requests.size();
    EXPECT_EQ(call(c.op), c.want);
    ASSERT_EQ(transport_->requests.size(), before + 1);
    const Sent s = sent(transport_->requests.back());
    EXPECT_EQ(s.method, c.want_sent.method);
    EXPECT_EQ(s.url, c.want_sent.url);
    EXPECT_EQ(s.content_type, c.want_sent.content_type);
    EXPECT_EQ(s.body, c.want_sent.body);
    EXPECT_EQ(transport_->requests.back().head.content_length, s.body.size());
  }
}

TEST_F(ClientTest, TerminalFailuresCarryWhatTheCommandsWord) {
  // Stages a secret; its failures exercise the send, status and read steps.
  const auto staged = +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
    const SecretRequest body{"N", "V", "cli"};
    co_return describe(co_await c->StageSecret(nullptr, "sb", body));
  };
  // Lists names, which accepts a different set of statuses than staging does.
  const auto listed = +[](const Client* c, ContextPtr) -> asio::awaitable<std::string> {
    co_return describe(co_await c->ListSecretNames(nullptr, "sb"));
  };
  const std::string path = "/api/sandboxes/sb/secrets";
  // The command's part names the method and path; the HTTP client's part, after it, names the full
  // URL. A refused status keeps the body cut short. A cut success, and a listing cut at any
  // status, fail at "read". A listing answered 201 is refused. A wrong shape fails at "decode" and
  // names the field and type.
  const OpCase cases[] = {
      // Worded as the HTTP client words it; the command adds its own words around it.
      {"no answer",
       staged,
       sendFails(Error("no response")),
       {},
       "send POST " + path + ": Post \"" + P + path + "\": no response"},
      {"a failure status stands with what arrived",
       staged,
       answer(404, {R"({"message":)"}, Error("unexpected EOF")),
       {},
       "status POST " + path + R"( 404 {"message":)"},
      {"a success cut short",
       staged,
       answer(200, {"par"}, Error("unexpected EOF")),
       {},
       "read POST " + path + ": unexpected EOF"},
      {"a listing cut short, whatever its status",
       listed,
       answer(500, {"par"}, Error("unexpected EOF")),
       {},
       "read GET " + path + ": unexpected EOF"},
      {"a listing answered 201",
       listed,
       answer(201, R"({"names":[]})"),
       {},
       "status GET " + path + " 201 {\"names\":[]}"},
      {"a listing of the wrong shape",
       listed,
       answer(200, R"({"names":"A"})"),
       {},
       "decode GET " + path +
           ": json: cannot unmarshal string into field NameListResponse.names of type []string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers = {c.answer};
    const int closes = *transport_->closes;
    EXPECT_EQ(call(c.op), c.want);
    // A failed send makes no body and so no close; every other answer's body is closed once.
    EXPECT_EQ(*transport_->closes - closes, c.answer.send_error ? 0 : 1) << "the body closed";
  }
}

}  // namespace
}  // namespace corvane::platform
