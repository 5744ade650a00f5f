/*
 * Talks to two HTTP services: the provisioner, at the URL the Client is built with, and a
 * sandbox's runtime, at a URL each call passes in. Every request except ExecCode's runs through
 * exchange(). It builds the request, sends it and reads the whole body as one task the call's
 * context can abort, closes the body, and then hands status and read outcome to judge() under an
 * Accepts rule. Tool operations wrap exchange() in call(), which words failures with toolError and
 * decodes the body. Terminal commands apply their own Accepts, Enroll and ListClusters use the
 * bare transport, and ExecCode folds an event stream while it arrives.
 */
#include "platform/client.hpp"

#include <fmt/format.h>

#include <utility>

#include "http/url.hpp"
#include "json/json.hpp"
#include "platform/cancellation.hpp"
#include "platform/codeexec.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"

namespace corvane::platform {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
// Sent on every request, ExecCode's included, but only when the client was given a non-empty key.
constexpr std::string_view kAPIKeyHeader = "X-Sandbox-API-Key";

// The destination's name as decode errors give it.
template <class T>
std::string_view destinationName() {
  // RuntimeObject has no jsonName of its own, so its errors name it as a generic map; every other
  // destination type supplies its jsonName.
  if constexpr (std::is_same_v<T, RuntimeObject>) {
    return "map[string]any";
  } else {
    return T::jsonName;
  }
}

// Decodes an answer body into T, prefixing any failure with "decode" and the destination's name.
template <class T>
Result<T> decodeAnswer(std::string_view body) {
  T out{};
  Result<void> r;
  if constexpr (std::is_same_v<T, RuntimeObject>) {
    // An object, or null; any other JSON is not what a runtime operation answers.
    std::optional<boost::json::object> object;
    r = json::unmarshal(body, object);
    // A JSON null decodes successfully and leaves out as an empty, default-built RuntimeObject.
    if (r && object) out = std::move(*object);
  } else {
    r = json::unmarshal(body, out);
  }
  if (!r) return wrapf(r.error(), "decode {}", destinationName<T>());
  return out;
}

// The error for an answer of 400 or above: the platform's own message when the body carries
// one, else the status and the whole body as it came.
Error statusError(std::string_view method, std::string_view url, int status,
                  std::string_view body) {
  // When the body decodes into ErrorResponse with a non-empty Message, the result reads e.g. "GET
  // <url>: <Message> (status 404)". Otherwise, such as for a plain-text body, it reads "GET <url>:
  // status 502: <body>".
  ErrorResponse e;
  if (json::unmarshal(body, e) && !e.Message.empty()) {
    return errorf("{} {}: {} (status {})", method, url, e.Message, status);
  }
  return errorf("{} {}: status {}: {}", method, url, status, body);
}

// What the tools' operations take: any status below 400, with the whole body.
constexpr Accepts kToolAccepts{Accepts::Status::below400, Accepts::Cut::failsFirst};

// A call's failure worded for the tools: as the step it cut short.
Error toolError(const CallError& f) {
  // Maps each step to a message: build and read get fixed prefixes, send gets "<method> <url>",
  // and status gets statusError's wording.
  switch (f.step) {
    case CallError::Step::build:
      return f.cause.wrap("build request");
    case CallError::Step::send:
      return wrapf(f.cause, "{} {}", f.method, f.url);
    case CallError::Step::read:
      return f.cause.wrap("read response");
    case CallError::Step::status:
      return statusError(f.method, f.url, f.status, f.body);
    case CallError::Step::decode:
      break;
  }
  // Reached for decode, which exchange() never sets itself, and for any value outside the enum;
  // the cause is returned unwrapped.
  return f.cause;
}

// One tool request through the core, its answer decoded into Out. Request records are written
// before the call: GCC 12 destroys a braced temporary inside a co_await expression twice, so
// none is ever passed into a coroutine here.
template <class Out>
asio::awaitable<Result<Out>> call(const Client* c, ContextPtr ctx, std::string method,
                                  std::string url, std::optional<std::string> body = {}) {
  // Tool calls all accept any status below 400 and need the whole body. A void Out throws the body
  // away once the status has passed.
  auto answer = co_await c->exchange(std::move(ctx), method, url, std::move(body), kToolAccepts);
  if (!answer) co_return toolError(answer.error());
  if constexpr (std::is_void_v<Out>) {
    co_return Result<void>{};
  } else {
    co_return decodeAnswer<Out>(*answer);
  }
}

std::string runtimeURL(const std::string& sandbox_url, std::string_view path) {
  // The path is appended to the sandbox URL as it was given; unlike the provisioner URL, nothing
  // is trimmed here.
  return sandbox_url + std::string(path);
}

// Every id passes through this before it joins a path.
std::string segment(std::string_view id) { return http::pathEscape(id); }

// The provisioner's paths, each written once.
constexpr std::string_view kSandboxesPath = "/api/sandboxes";
std::string sandboxPath(std::string_view id) {
  // For example, id "sb1" gives "/api/sandboxes/sb1", and the helpers below append "/secrets",
  // "/bindings", "/build" or "/deploy" to that.
  return std::string(kSandboxesPath) + "/" + segment(id);
}
std::string secretsPath(std::string_view id) { return sandboxPath(id) + "/secrets"; }
std::string bindingsPath(std::string_view id) { return sandboxPath(id) + "/bindings"; }
std::string buildPath(std::string_view id) { return sandboxPath(id) + "/build"; }
std::string deployPath(std::string_view id) { return sandboxPath(id) + "/deploy"; }
std::string catalogPath(std::string_view kind) {
  std::string path = "/api/catalog";
  // The query is added only for a non-empty kind: "service" gives "/api/catalog?kind=service", and
  // an empty kind lists the whole catalog.
  if (!kind.empty()) path += "?kind=" + http::queryEscape(kind);
  return path;
}

// A terminal command's body: its keys sorted, as those commands wrote them from maps.
template <class T>
std::string sortedBody(const T& record) {
  // Goes through json::toValue so the object's keys can be sorted before marshalling.
  return json::marshal(json::toValue(record), {.sortKeys = true});
}

// What an exchange got as far as: the answer once its head arrived, and its body as read.
struct Exchange {
  // Set only once a response head has arrived. exchange() relies on this to tell a send failure
  // from a failure while reading.
  std::optional<http::Response> resp;
  std::string text;
};

// Sends the request and reads the answer's body whole. exchange() makes this whole one task the
// call's context can abort instead of guarding each step: each guard is a task of its own, which
// with many calls in flight cost more than the exchange itself. A bare exchange hands the
// transport's failure back as it is, without the HTTP client's `<Method> "<url>"`.
asio::awaitable<Result<void>> exchangeWhole(const http::Client& client, http::OutgoingRequest req,
                                            Exchange& ex, bool bare) {
  // A placeholder, overwritten by whichever branch runs.
  Result<http::Response> sent = Error();
  if (bare) {
    // The bare path skips http::Client::send and calls the transport's roundTrip directly, so the
    // transport's error comes back without the client's wording.
    sent = co_await client.transport()->roundTrip(std::move(req));
  } else {
    sent = co_await client.send(std::move(req));
  }
  if (!sent) co_return sent.error();
  ex.resp = std::move(*sent);
  // ex.resp is stored before the read starts, so a read that fails or is aborted still leaves the
  // head available to the caller. The read is capped at http::kMaxBody.
  co_return co_await http::readAll(*ex.resp->body, ex.text, http::kMaxBody);
}

// any accepts every status; below400 accepts e.g. 204 but not 404; only200 refuses even 201.
bool statusTaken(Accepts::Status rule, int status) {
  switch (rule) {
    case Accepts::Status::any:
      return true;
    case Accepts::Status::below400:
      return status < 400;
    case Accepts::Status::only200:
      return status == 200;
  }
  // Only reached for a value outside the enum, and then the status is refused.
  return false;
}

}  // namespace

// A cut body's place in the order depends on the rule. Under failsFirst, a 404 whose body broke
// off fails as read; under failsAfterStatus, the same answer fails as status, while a cut 200
// fails as read. Under ignored, a cut 200 succeeds with the partial body.
CallOutcome<std::string> judge(Accepts accepts, CallError answer, std::optional<Error> read_error) {
  const bool cut = read_error.has_value();
  if (cut && accepts.cut == Accepts::Cut::failsFirst) {
    answer.step = CallError::Step::read;
    answer.cause = std::move(*read_error);
    return answer;
  }
  if (!statusTaken(accepts.status, answer.status)) {
    answer.step = CallError::Step::status;
    return answer;
  }
  if (cut && accepts.cut == Accepts::Cut::failsAfterStatus) {
    answer.step = CallError::Step::read;
    answer.cause = std::move(*read_error);
    return answer;
  }
  // Spelt out: the result could be made from a CallError too.
  return CallOutcome<std::string>(boost::system::in_place_value, std::move(answer.body));
}

Client::Client(std::string provisioner_url, std::string api_key,
               std::shared_ptr<http::Client> http_client, PostCreateHookFn hook)
    : PostCreateHook(std::move(hook)),
      provisioner_url_(text::trimTrailing(provisioner_url, '/')),
      api_key_(std::move(api_key)),
      http_client_(std::move(http_client)) {}

// Shared ownership, since the transfer tools and other holders keep a const pointer to the same
// client.
std::shared_ptr<Client> NewClient(std::string provisioner_url, std::string api_key,
                                  std::shared_ptr<http::Client> http_client,
                                  PostCreateHookFn hook) {
  return std::make_shared<Client>(std::move(provisioner_url), std::move(api_key),
                                  std::move(http_client), std::move(hook));
}

// ---------------------------------------------------------------------------------------------
// The request core

asio::awaitable<CallOutcome<std::string>> Client::exchange(ContextPtr ctx, std::string method,
                                                           std::string url,
                                                           std::optional<std::string> body,
                                                           Accepts accepts, bool bare) const {
  CallError failure;
  failure.method = method;
  failure.url = url;
  // For a provisioner URL, path keeps only the part after the base, e.g. "/api/sandboxes/sb1". A
  // runtime URL that does not start with the base leaves path empty.
  if (url.starts_with(provisioner_url_)) failure.path = url.substr(provisioner_url_.size());
  auto parsed = http::parseUrl(url);
  // An unparsable URL fails before any step has been reached, with the parser's error as the
  // cause.
  if (!parsed) {
    failure.cause = parsed.error();
    co_return failure;
  }
  http::OutgoingRequest req;
  req.head.method = method;
  req.head.url = std::move(*parsed);
  // The context also travels with the request itself, as well as guarding the whole exchange
  // below.
  req.context = ctx;
  if (body) {
    // The only content type ever sent; no Accept either, the APIs answer JSON.
    req.head.headers.set("Content-Type", kJSON);
    // Content-Type and length are set only when there is a body, so body-less GETs and POSTs carry
    // neither.
    req.head.content_length = body->size();
    req.body = std::move(*body);
  }
  // With an empty key no header is sent at all, rather than an empty one.
  if (!api_key_.empty()) req.head.headers.set(kAPIKeyHeader, api_key_);
  // Worded as the HTTP client words its failures, for a call given up before its answer came.
  const std::string given_up =
      http::methodWord(method) + " \"" + http::urlString(req.head.url) + "\"";

  Exchange ex;
  Result<void> r;
  // Recorded separately, because an aborted task leaves r without an outcome of its own.
  bool cancelled = false;
  if (!ctx) {
    r = co_await exchangeWhole(*http_client_, std::move(req), ex, bare);
  } else {
    // Nothing is sent for a call given up before it started.
    auto ended = co_await ctx->abortable(exchangeWhole(*http_client_, std::move(req), ex, bare));
    // An empty result means the context aborted the task before it finished.
    if (ended) {
      r = std::move(*ended);
    } else {
      cancelled = true;
    }
  }
  if (cancelled) r = cancelledError();
  // With no response head there is no status to judge, so the call fails at the send step. A
  // cancellation is worded `<Method> "<url>": context canceled`, the same shape as
  // sendUnlessCancelled.
  if (!ex.resp) {
    failure.step = CallError::Step::send;
    failure.cause = cancelled ? r.error().wrap(given_up) : r.error();
    co_return failure;
  }
  // The body is closed before judging. Passing r lets closeBody abort an oversized body instead of
  // draining it, and a cancelled context cuts the close short.
  co_await closeBody(*ex.resp->body, ctx, r);
  failure.status = ex.resp->status_code;
  failure.status_line = std::move(ex.resp->status);
  // Status, status line and body are moved into the failure record so that judge() can return
  // either the record or the body alone.
  failure.body = std::move(ex.text);
  std::optional<Error> read_error;
  if (!r) read_error = r.error();
  // A read error is passed along only when the read actually failed; its absence means the body
  // arrived whole.
  co_return judge(accepts, std::move(failure), std::move(read_error));
}

// ---------------------------------------------------------------------------------------------
// Provisioner

asio::awaitable<Result<SandboxInfo>> Client::CreateSandbox(ContextPtr ctx, std::string sandbox_id,
                                                           std::int64_t ttl_seconds,
                                                           std::string runtime_class) const {
  const CreateRequest body{std::move(sandbox_id), ttl_seconds, std::move(runtime_class)};
  // POSTs the CreateRequest to /api/sandboxes and decodes the answer as SandboxInfo.
  return call<SandboxInfo>(this, std::move(ctx), "POST",
                           provisioner_url_ + std::string(kSandboxesPath), json::marshal(body));
}

asio::awaitable<Result<std::optional<std::vector<SandboxInfo>>>> Client::ListSandboxes(
    ContextPtr ctx) const {
  auto r = co_await call<SandboxListResponse>(this, std::move(ctx), "GET",
                                              provisioner_url_ + std::string(kSandboxesPath));
  if (!r) co_return r.error();
  // An absent or null sandbox list stays an empty optional, so the caller can tell it apart from
  // an empty list.
  co_return std::move(r->Sandboxes);
}

asio::awaitable<Result<SandboxInfo>> Client::GetSandbox(ContextPtr ctx,
                                                        std::string sandbox_id) const {
  // The id is escaped as one path segment before it joins the URL.
  return call<SandboxInfo>(this, std::move(ctx), "GET", provisioner_url_ + sandboxPath(sandbox_id));
}

asio::awaitable<Result<void>> Client::DeleteSandbox(ContextPtr ctx, std::string sandbox_id) const {
  // Whatever the provisioner answers on success is not read.
  return call<void>(this, std::move(ctx), "DELETE", provisioner_url_ + sandboxPath(sandbox_id));
}

asio::awaitable<Result<std::optional<std::vector<CatalogEntry>>>> Client::ListCatalog(
    ContextPtr ctx, std::string kind) const {
  auto r = co_await call<CatalogListResponse>(this, std::move(ctx), "GET",
                                              provisioner_url_ + catalogPath(kind));
  if (!r) co_return r.error();
  // kind is passed straight to catalogPath, so an empty kind lists every entry.
  co_return std::move(r->Entries);
}

asio::awaitable<Result<BindingResponse>> Client::BindService(ContextPtr ctx, std::string sandbox_id,
                                                             std::string service,
                                                             std::string version) const {
  // The third member of BindingRequest is left empty for tool calls.
  const BindingRequest body{std::move(service), std::move(version), {}};
  return call<BindingResponse>(this, std::move(ctx), "POST",
                               provisioner_url_ + bindingsPath(sandbox_id), json::marshal(body));
}

asio::awaitable<Result<void>> Client::SetSecret(ContextPtr ctx, std::string sandbox_id,
                                                std::string name, std::string value,
                                                std::string source) const {
  // Secrets staged through the tools say so; the env command stages its own as "cli".
  if (source.empty()) source = "mcp";
  const SecretRequest body{std::move(name), std::move(value), std::move(source)};
  // Any accepted status counts as success; the answer's body is not read.
  co_return co_await call<void>(this, std::move(ctx), "POST",
                                provisioner_url_ + secretsPath(sandbox_id), json::marshal(body));
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> Client::ListSecrets(
    ContextPtr ctx, std::string sandbox_id) const {
  auto r = co_await call<NameListResponse>(this, std::move(ctx), "GET",
                                           provisioner_url_ + secretsPath(sandbox_id));
  if (!r) co_return r.error();
  // As with ListSandboxes, an absent name list is kept as an empty optional.
  co_return std::move(r->Names);
}

asio::awaitable<Result<BuildResponse>> Client::Build(ContextPtr ctx, std::string sandbox_id) const {
  // The body is "{}": an empty JSON object, which still gets a Content-Type and a length.
  const boost::json::value body = boost::json::object();
  return call<BuildResponse>(this, std::move(ctx), "POST", provisioner_url_ + buildPath(sandbox_id),
                             json::marshal(body));
}

asio::awaitable<Result<DeployResponse>> Client::Deploy(ContextPtr ctx, std::string sandbox_id,
                                                       std::string cluster) const {
  const DeployRequest body{std::move(cluster)};
  // The cluster name is the whole of the request body.
  return call<DeployResponse>(this, std::move(ctx), "POST",
                              provisioner_url_ + deployPath(sandbox_id), json::marshal(body));
}

// ---------------------------------------------------------------------------------------------
// The terminal commands' provisioner operations

namespace {

// What the commands that print the provisioner's answer take: any status below 400. A failure
// status stands whatever became of its body (what arrived explains it); a success whose body
// was cut short is not reported as one: half a body says nothing certain about what the
// provisioner did.
constexpr Accepts kPrintedAccepts{Accepts::Status::below400, Accepts::Cut::failsAfterStatus};
// What the listing commands take: exactly 200, with the whole body.
constexpr Accepts kListedAccepts{Accepts::Status::only200, Accepts::Cut::failsFirst};

// `body` decoded into T; a failure names the request it answered.
template <class T>
CallOutcome<T> decodeFor(std::string_view body, std::string method, std::string path) {
  // Failures carry the provisioner path rather than the full URL, and are marked as the decode
  // step so callers can word them.
  T out{};
  if (auto r = json::unmarshal(body, out); !r) {
    CallError failure;
    failure.step = CallError::Step::decode;
    failure.method = std::move(method);
    failure.path = std::move(path);
    failure.cause = r.error();
    return failure;
  }
  return CallOutcome<T>(boost::system::in_place_value, std::move(out));
}

std::string stringMember(const boost::json::object& o, std::string_view key) {
  // A missing key and a non-string value both give "", so callers cannot tell them apart.
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// `env_vars` of `o`, when it is an array, into `service`.
void readEnvVars(const boost::json::object& o, CatalogService& service) {
  const boost::json::value* v = o.if_contains("env_vars");
  if (v == nullptr || !v->is_array()) return;
  // EnvVarsDeclared counts every element, but EnvVars keeps only the strings: ["A", 3, "B"] gives
  // a count of 3 and the names A and B.
  service.EnvVarsDeclared = v->as_array().size();
  for (const auto& e : v->as_array()) {
    if (e.is_string()) service.EnvVars.emplace_back(e.as_string());
  }
}

// The catalog holds more than services; the terminal commands show only those.
constexpr std::string_view kServiceKind = "service";

}  // namespace

asio::awaitable<CallOutcome<std::string>> Client::StageSecret(ContextPtr ctx,
                                                              std::string sandbox_id,
                                                              SecretRequest body) const {
  // The body goes out with its keys sorted, and the answer's text comes back unread for the
  // command to print.
  return exchange(std::move(ctx), "POST", provisioner_url_ + secretsPath(sandbox_id),
                  sortedBody(body), kPrintedAccepts);
}

asio::awaitable<CallOutcome<std::vector<std::string>>> Client::ListSecretNames(
    ContextPtr ctx, std::string sandbox_id) const {
  auto answer = co_await exchange(std::move(ctx), "GET", provisioner_url_ + secretsPath(sandbox_id),
                                  std::nullopt, kListedAccepts);
  if (!answer) co_return answer.error();
  // Only an exact 200 with the whole body reaches decoding; a null or absent Names becomes an
  // empty list.
  auto decoded = decodeFor<NameListResponse>(*answer, "GET", secretsPath(sandbox_id));
  if (!decoded) co_return decoded.error();
  co_return std::move(decoded->Names).value_or(std::vector<std::string>{});
}

asio::awaitable<CallOutcome<std::string>> Client::RequestDeploy(ContextPtr ctx,
                                                                std::string sandbox_id,
                                                                DeployRequest body) const {
  return exchange(std::move(ctx), "POST", provisioner_url_ + deployPath(sandbox_id),
                  sortedBody(body), kPrintedAccepts);
}

asio::awaitable<CallOutcome<std::string>> Client::BindValues(ContextPtr ctx, std::string sandbox_id,
                                                             StoredBindingRequest body) const {
  // The raw answer text is returned under kPrintedAccepts, like StageSecret.
  return exchange(std::move(ctx), "POST", provisioner_url_ + bindingsPath(sandbox_id),
                  sortedBody(body), kPrintedAccepts);
}

asio::awaitable<CallOutcome<void>> Client::PostStoredBinding(ContextPtr ctx, std::string sandbox_id,
                                                             StoredBindingRequest body) const {
  // Only an exact 200 counts, and a body that broke off afterwards still succeeds. Unlike
  // BindValues, the body here is marshalled without sorting its keys, and the answer text is
  // discarded.
  constexpr Accepts kStoredAccepts{Accepts::Status::only200, Accepts::Cut::ignored};
  auto answer =
      co_await exchange(std::move(ctx), "POST", provisioner_url_ + bindingsPath(sandbox_id),
                        json::marshal(body), kStoredAccepts);
  if (!answer) co_return answer.error();
  co_return CallOutcome<void>{};
}

asio::awaitable<CallOutcome<std::vector<CatalogService>>> Client::ListServices(
    ContextPtr ctx) const {
  // Every status passes on to decoding, so a failure status surfaces only if its body does not
  // decode as catalogReply.
  constexpr Accepts kAnyStatus{Accepts::Status::any, Accepts::Cut::failsFirst};
  auto answer =
      co_await exchange(std::move(ctx), "GET", provisioner_url_ + catalogPath(kServiceKind),
                        std::nullopt, kAnyStatus);
  if (!answer) co_return answer.error();
  auto decoded = decodeFor<catalogReply>(*answer, "GET", catalogPath(kServiceKind));
  if (!decoded) co_return decoded.error();
  std::vector<CatalogService> services;
  // Each entry yields one CatalogService, with any missing or non-string field left empty.
  for (const auto& entry : decoded->Entries) {
    CatalogService& s = services.emplace_back();
    s.Name = stringMember(entry, "name");
    s.Description = stringMember(entry, "description");
    s.Version = stringMember(entry, "version");
    // The listing shows what the entry's `extra` declares.
    if (auto extra = entry.find("extra"); extra != entry.end() && extra->value().is_object()) {
      // Only env_vars inside extra are read here; a top-level env_vars on the entry is not.
      readEnvVars(extra->value().as_object(), s);
    }
  }
  co_return services;
}

asio::awaitable<CallOutcome<std::optional<CatalogService>>> Client::FindService(
    ContextPtr ctx, std::string name) const {
  auto answer =
      co_await exchange(std::move(ctx), "GET", provisioner_url_ + catalogPath(kServiceKind),
                        std::nullopt, kListedAccepts);
  if (!answer) co_return answer.error();
  auto decoded = decodeFor<catalogReply>(*answer, "GET", catalogPath(kServiceKind));
  if (!decoded) co_return decoded.error();
  for (auto& entry : decoded->Entries) {
    auto entry_name = entry.find("name");
    // Entries whose name is missing or not a string are skipped. The first entry whose name
    // matches is the one returned.
    if (entry_name == entry.end() || !entry_name->value().is_string() ||
        entry_name->value().as_string() != name) {
      continue;
    }
    // The members of `extra` win over the entry's own.
    if (auto extra = entry.find("extra"); extra != entry.end() && extra->value().is_object()) {
      // extra is copied first because it lives inside entry, and inserting keys into entry while
      // iterating it in place could move its storage. Example: entry {name:"pg", version:"1"} with
      // extra {version:"2"} reads as Version "2".
      boost::json::object merged = extra->value().as_object();
      for (const auto& kv : merged) entry[kv.key()] = kv.value();
    }
    CatalogService s;
    s.Name = stringMember(entry, "name");
    s.Description = stringMember(entry, "description");
    s.Version = stringMember(entry, "version");
    // After the merge, env_vars may come from extra or from the entry itself, with extra's taking
    // precedence.
    readEnvVars(entry, s);
    co_return std::optional<CatalogService>(std::move(s));
  }
  // No matching entry is not an error: the result is an empty optional.
  co_return std::optional<CatalogService>();
}

// ---------------------------------------------------------------------------------------------
// Before a tunnel exists

namespace {

// Enrollment and the cluster list take exactly 200, with the whole body.
constexpr Accepts kDirectAccepts{Accepts::Status::only200, Accepts::Cut::failsFirst};

// A refused status as these two exchanges word it: the status line and the body trimmed.
Error statusLineError(const CallError& f) {
  // The status line as received, a colon, then the body trimmed of surrounding white space.
  return Error(fmt::format("{}: {}", f.status_line, text::trimSpace(f.body)));
}

}  // namespace

asio::awaitable<Result<EnrollResponse>> Client::Enroll(ContextPtr ctx, std::string token,
                                                       std::string csr_pem) const {
  // Enrollment happens before any tunnel exists, so it goes through the bare transport. Failures
  // to build or send are prefixed with "post" and the redacted URL.
  const std::string url = provisioner_url_ + "/api/v1/enroll";
  const std::string shown = "post " + http::redactUrl(url);
  const EnrollRequest request{std::move(token), std::move(csr_pem)};
  auto answer = co_await exchange(std::move(ctx), "POST", url, json::marshal(request),
                                  kDirectAccepts, /*bare=*/true);
  if (!answer) {
    const CallError& f = answer.error();
    switch (f.step) {
      case CallError::Step::build:
      case CallError::Step::send:
        // A build or send failure is wrapped with the redacted URL; any other failure is a refused
        // status and is worded by statusLineError.
        co_return f.cause.wrap(shown);
      case CallError::Step::read:
        co_return f.cause.wrap("read response");
      default:
        co_return statusLineError(f);
    }
  }
  EnrollResponse out;
  // The body has passed the status check; JSON that does not decode as EnrollResponse is wrapped
  // with "decode response".
  if (auto r = json::unmarshal(*answer, out); !r) co_return r.error().wrap("decode response");
  // Kept in the configuration and printed by `status`: a terminal control is refused here,
  // before anything reaches the disk.
  if (text::escapeControls(out.BridgeURL, text::LineBreaks::escape) != out.BridgeURL) {
    co_return Error(fmt::format("bridge_url {} in the answer holds control characters",
                                text::quote(http::redactUrl(out.BridgeURL))));
  }
  // Every tunnel will be dialled to this URL: a control plane (or whoever answered in its
  // place) must not be able to point the device at a broker reached in the clear.
  if (auto bridge = http::parseUrl(out.BridgeURL); bridge) {
    // The check runs only for a URL that parses; a scheme that fails requireSecureTransport
    // refuses enrollment, and its error is wrapped with the quoted, redacted URL.
    if (auto secure = http::requireSecureTransport(*bridge); !secure) {
      co_return secure.error().wrap(
          fmt::format("bridge_url {} in the answer", text::quote(http::redactUrl(out.BridgeURL))));
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<ClusterInfo>>> Client::ListClusters(ContextPtr ctx) const {
  const std::string url = provisioner_url_ + "/api/clusters";
  auto answer = co_await exchange(std::move(ctx), "GET", url, std::nullopt, kDirectAccepts,
                                  /*bare=*/true);
  if (!answer) {
    const CallError& f = answer.error();
    switch (f.step) {
      case CallError::Step::build:
        co_return f.cause;
      case CallError::Step::send:
      case CallError::Step::read:
        co_return f.cause.wrap("get " + http::redactUrl(url));
      default:
        co_return statusLineError(f);
    }
  }
  ClusterList list;
  // A decode failure is wrapped with "decode" only.
  if (auto r = json::unmarshal(*answer, list); !r) co_return r.error().wrap("decode");
  co_return std::move(list.Clusters);
}

// ---------------------------------------------------------------------------------------------
// Sandbox runtime

asio::awaitable<Reply<ExecResult>> Client::Exec(ContextPtr ctx, std::string sandbox_url,
                                                std::string command, std::string session_id,
                                                std::string exec_dir, double timeout) const {
  const ExecRequest body{std::move(command), std::move(session_id), std::move(exec_dir), timeout};
  auto r = co_await call<shellResponse>(
      this, std::move(ctx), "POST", runtimeURL(sandbox_url, "/v1/shell/exec"), json::marshal(body));
  if (!r) co_return r.error();
  // The runtime's own refusal comes with the command's record; its message is the error as it
  // stands.
  if (!r->Success && !r->Message.empty()) {
    // The Reply carries both the command's record and the runtime's message as the error, so the
    // caller sees what did run.
    co_return Reply<ExecResult>(std::move(r->Data), Error(std::move(r->Message)));
  }
  co_return std::move(r->Data);
}

asio::awaitable<Result<RuntimeObject>> Client::ReadFile(ContextPtr ctx, std::string sandbox_url,
                                                        std::string file, std::int64_t start_line,
                                                        std::int64_t end_line) const {
  // The line bounds are sent exactly as given; any meaning of 0 or negative values is left to the
  // runtime.
  const auto body = FileReadRequest{std::move(file), start_line, end_line};
  return call<RuntimeObject>(this, std::move(ctx), "POST", runtimeURL(sandbox_url, "/v1/file/read"),
                             json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::WriteFile(ContextPtr ctx, std::string sandbox_url,
                                                         std::string file, std::string content,
                                                         bool append) const {
  // append is sent in the body, so the runtime decides whether to overwrite or to add to the file.
  const auto body = FileWriteRequest{std::move(file), std::move(content), append};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/file/write"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::ListFiles(ContextPtr ctx, std::string sandbox_url,
                                                         std::string path, bool recursive) const {
  const auto body = FileListRequest{std::move(path), recursive};
  return call<RuntimeObject>(this, std::move(ctx), "POST", runtimeURL(sandbox_url, "/v1/file/list"),
                             json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::FindFiles(ContextPtr ctx, std::string sandbox_url,
                                                         std::string path, std::string glob) const {
  const auto body = FileFindRequest{std::move(path), std::move(glob)};
  // The glob is passed through untouched inside the JSON body.
  return call<RuntimeObject>(this, std::move(ctx), "POST", runtimeURL(sandbox_url, "/v1/file/find"),
                             json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::SearchInFile(ContextPtr ctx, std::string sandbox_url,
                                                            std::string file,
                                                            std::string regex) const {
  const auto body = FileSearchRequest{std::move(file), std::move(regex)};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/file/search"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::ReplaceInFile(ContextPtr ctx,
                                                             std::string sandbox_url,
                                                             std::string file, std::string old_str,
                                                             std::string new_str) const {
  const auto body = FileReplaceRequest{std::move(file), std::move(old_str), std::move(new_str)};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/file/replace"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::BgStart(
    ContextPtr ctx, std::string sandbox_url, std::string command, std::string exec_dir,
    std::map<std::string, std::string> env) const {
  // The environment map goes into the body as given, and an empty map is still sent.
  const auto body = BgStartRequest{std::move(command), std::move(exec_dir), std::move(env)};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/shell/background"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::BgList(ContextPtr ctx,
                                                      std::string sandbox_url) const {
  // A GET with no body, so no Content-Type is set.
  return call<RuntimeObject>(this, std::move(ctx), "GET",
                             runtimeURL(sandbox_url, "/v1/shell/background"));
}

asio::awaitable<Result<RuntimeObject>> Client::BgStatus(ContextPtr ctx, std::string sandbox_url,
                                                        std::string id) const {
  return call<RuntimeObject>(this, std::move(ctx), "GET",
                             runtimeURL(sandbox_url, "/v1/shell/background/" + segment(id)));
}

asio::awaitable<Result<RuntimeObject>> Client::BgLogs(ContextPtr ctx, std::string sandbox_url,
                                                      std::string id, std::int64_t cursor) const {
  // The cursor is always sent, 0 included: it is where the caller's reading stands.
  return call<RuntimeObject>(
      this, std::move(ctx), "GET",
      runtimeURL(sandbox_url, "/v1/shell/background/" + segment(id) +
                                  "/logs?cursor=" + http::queryEscape(std::to_string(cursor))));
}

asio::awaitable<Result<RuntimeObject>> Client::BgInterrupt(ContextPtr ctx, std::string sandbox_url,
                                                           std::string id) const {
  return call<RuntimeObject>(
      this, std::move(ctx), "POST",
      runtimeURL(sandbox_url, "/v1/shell/background/" + segment(id) + "/interrupt"));
}

asio::awaitable<Result<RuntimeObject>> Client::SessionInterrupt(ContextPtr ctx,
                                                                std::string sandbox_url,
                                                                std::string session_id) const {
  return call<RuntimeObject>(
      this, std::move(ctx), "POST",
      runtimeURL(sandbox_url, "/v1/shell/sessions/" + segment(session_id) + "/interrupt"));
}

asio::awaitable<Result<RuntimeObject>> Client::PortWait(ContextPtr ctx, std::string sandbox_url,
                                                        PortWaitRequest req) const {
  // The request is moved into a named local before the call, like every other body here.
  const auto body = std::move(req);
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/ports/wait"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::ProjectStart(ContextPtr ctx, std::string sandbox_url,
                                                            std::string name) const {
  const auto body = ProjectNameRequest{std::move(name)};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/project/start"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::ProjectStop(ContextPtr ctx, std::string sandbox_url,
                                                           std::string name) const {
  const auto body = ProjectNameRequest{std::move(name)};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/project/stop"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::ProjectRestart(ContextPtr ctx,
                                                              std::string sandbox_url,
                                                              std::string name) const {
  const auto body = ProjectNameRequest{std::move(name)};
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/project/restart"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::ProjectList(ContextPtr ctx,
                                                           std::string sandbox_url) const {
  return call<RuntimeObject>(this, std::move(ctx), "GET",
                             runtimeURL(sandbox_url, "/v1/project/list"));
}

asio::awaitable<Result<RuntimeObject>> Client::ProjectLogs(ContextPtr ctx, std::string sandbox_url,
                                                           std::string name) const {
  return call<RuntimeObject>(
      this, std::move(ctx), "GET",
      runtimeURL(sandbox_url, "/v1/project/logs?name=" + http::queryEscape(name)));
}

asio::awaitable<Result<RuntimeObject>> Client::ProjectStartAll(ContextPtr ctx,
                                                               std::string sandbox_url) const {
  // A POST with no body, so neither Content-Type nor Content-Length is set.
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/project/start-all"));
}

asio::awaitable<Result<RuntimeObject>> Client::CreateContext(ContextPtr ctx,
                                                             std::string sandbox_url,
                                                             std::string language,
                                                             std::string context_id) const {
  const auto body = CodeContextCreateRequest{std::move(language), std::move(context_id)};
  // Both language and context id go in the body; the id may be empty, and the runtime treats it as
  // it sees fit.
  return call<RuntimeObject>(this, std::move(ctx), "POST",
                             runtimeURL(sandbox_url, "/v1/code/contexts"), json::marshal(body));
}

asio::awaitable<Result<RuntimeObject>> Client::DeleteContext(ContextPtr ctx,
                                                             std::string sandbox_url,
                                                             std::string context_id) const {
  // A DELETE on the context's escaped path; the answer is decoded like any other runtime object.
  return call<RuntimeObject>(this, std::move(ctx), "DELETE",
                             runtimeURL(sandbox_url, "/v1/code/contexts/" + segment(context_id)));
}

asio::awaitable<Result<RuntimeObject>> Client::ContextInterrupt(ContextPtr ctx,
                                                                std::string sandbox_url,
                                                                std::string context_id) const {
  return call<RuntimeObject>(
      this, std::move(ctx), "POST",
      runtimeURL(sandbox_url, "/v1/code/contexts/" + segment(context_id) + "/interrupt"));
}

// ---------------------------------------------------------------------------------------------
// Code execution: the answer is an event stream, folded as it arrives.

asio::awaitable<Reply<CodeExecResult>> Client::ExecCode(ContextPtr ctx, std::string sandbox_url,
                                                        std::string context_id, std::string code,
                                                        std::int64_t timeout_seconds) const {
  // This request is built here rather than through exchange(), because a successful answer is an
  // event stream that must be folded while it arrives instead of being read whole first.
  const std::string url =
      runtimeURL(sandbox_url, "/v1/code/contexts/" + segment(context_id) + "/exec");
  auto parsed = http::parseUrl(url);
  // An unparsable runtime URL fails before anything is sent, with the message "build request".
  if (!parsed) co_return parsed.error().wrap("build request");
  http::OutgoingRequest req;
  req.head.method = "POST";
  req.head.url = std::move(*parsed);
  req.context = ctx;
  // The execution's own time budget travels to the runtime; the call sets no deadline.
  req.body = json::marshal(CodeExecRequest{std::move(code), timeout_seconds});
  req.head.content_length = req.body.size();
  req.head.headers.set("Content-Type", kJSON);
  // The only request that asks for an event stream explicitly.
  req.head.headers.set("Accept", kEventStream);
  if (!api_key_.empty()) req.head.headers.set(kAPIKeyHeader, api_key_);

  auto sent = co_await sendUnlessCancelled(*http_client_, std::move(req), ctx);
  // A send failure, cancellation included, is prefixed with "exec".
  if (!sent) co_return sent.error().wrap("exec");
  http::Response resp = std::move(*sent);

  // Uses the same below-400 rule as the tool calls: parseSSEResult folds the stream until it ends
  // or the context stops it, and only then is the body closed.
  if (statusTaken(kToolAccepts.status, resp.status_code)) {
    auto folded = co_await parseSSEResult(*resp.body, ctx);
    co_await closeBody(*resp.body, ctx);
    co_return folded;
  }
  // A failure's body is shown as far as it arrived.
  std::string text;
  // A failure's body is read up to http::kMaxBody, and the read outcome goes to closeBody so that
  // an oversized body is aborted rather than drained.
  auto read = co_await readAllUnlessCancelled(*resp.body, text, ctx);
  co_await closeBody(*resp.body, ctx, read);
  ErrorResponse e;
  // Worded like statusError, but prefixed "exec:", e.g. "exec: <Message> (status 500)", or "exec:
  // status 502: <body>" when the body carries no message.
  if (json::unmarshal(text, e) && !e.Message.empty()) {
    co_return errorf("exec: {} (status {})", e.Message, resp.status_code);
  }
  co_return errorf("exec: status {}: {}", resp.status_code, text);
}

}  // namespace corvane::platform
