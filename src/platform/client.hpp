#pragma once
// The one place the program speaks the platform's two HTTP APIs: the provisioner (paths under
// /api/, at the client's base URL) and a sandbox's runtime (paths under /v1/, at that
// sandbox's `sandbox_url`). The client knows nothing of the tunnel: every request goes through
// the HTTP client it was handed, whose transport carries it wherever it must go. The MCP tools
// and the terminal commands both call it; each words failures its own way.
//
// Every operation takes the calling request's context first and is cancelled with it (none:
// it runs until the exchange ends). The typed operations' failures read the way the tools
// show them:
//   marshal: <cause>                      the body could not be written
//   build request: <cause>                the URL does not parse
//   <METHOD> <url>: <cause>               the HTTP client failed
//   read response: <cause>                the body broke off
//   decode <type>: <cause>                a success answer of the wrong shape
//   <METHOD> <url>: <message> (status N)  a failure answered with {"message": "..."}
//   <METHOD> <url>: status N: <body>      any other failure answer, the body as it came

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "platform/records.hpp"

namespace corvane::platform {

// Run by `sandbox_create` after a successful create; the stdio command applies the cluster's
// default service bindings with it.
using PostCreateHookFn =
    std::function<boost::asio::awaitable<Result<void>>(ContextPtr, SandboxInfo)>;

// The answer of a runtime operation the client does not interpret: a JSON object, or null
// when the runtime answered null. The tools pass it through.
using RuntimeObject = boost::json::value;

// One provisioner request, written but not sent: the terminal commands take theirs from the
// functions below and send them with Client::Call, so that every path and body is written in
// this module.
struct Request {
  std::string method;
  std::string path;                 // under the provisioner's base URL, escaped
  std::optional<std::string> body;  // JSON; none sends no body
};

// The terminal commands' requests. Their bodies go out with their keys sorted, as those
// commands have always written them; the tools' bodies keep their records' field order.
Request secretSetRequest(std::string_view sandbox_id, const SecretRequest& body);
Request secretListRequest(std::string_view sandbox_id);
Request deployRequest(std::string_view sandbox_id, const DeployRequest& body);
Request oneShotBindRequest(std::string_view sandbox_id, const StoredBindingRequest& body);
// `kind` narrows the catalog when non-empty.
Request catalogRequest(std::string_view kind);
// The cluster-default hook posts a stored binding in its record's field order.
Request storedBindRequest(std::string_view sandbox_id, const StoredBindingRequest& body);

// An answer as it came, whatever its status, for callers that word it themselves.
struct Answer {
  int status = 0;
  std::string body;                 // as far as it arrived
  std::optional<Error> read_error;  // why the body stopped short, when it did
};

// Why no answer came.
struct CallFailure {
  enum class Step {
    build,  // the URL does not parse
    send,   // the exchange failed (or was given up) before the answer's head arrived
  } step;
  Error error;  // for `send`, as the HTTP client words it: `Post "<url>": <cause>`
};
using CallResult = boost::system::result<Answer, CallFailure>;

class Client {
 public:
  // Prefer NewClient, which hands out the shared pointer every tool handler keeps.
  Client(std::string provisioner_url, std::string api_key,
         std::shared_ptr<http::Client> http_client, PostCreateHookFn hook);

  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;
  template <class T>
  using ReplyOp = boost::asio::awaitable<Reply<T>>;

  // --- provisioner ---------------------------------------------------------------------------
  Op<SandboxInfo> CreateSandbox(ContextPtr ctx, std::string sandbox_id, std::int64_t ttl_seconds,
                                std::string runtime_class) const;
  // None when the answer named no list.
  Op<std::optional<std::vector<SandboxInfo>>> ListSandboxes(ContextPtr ctx) const;
  Op<SandboxInfo> GetSandbox(ContextPtr ctx, std::string sandbox_id) const;
  Op<void> DeleteSandbox(ContextPtr ctx, std::string sandbox_id) const;
  // `kind` narrows the catalog when non-empty.
  Op<std::optional<std::vector<CatalogEntry>>> ListCatalog(ContextPtr ctx, std::string kind) const;
  Op<BindingResponse> BindService(ContextPtr ctx, std::string sandbox_id, std::string service,
                                  std::string version) const;
  // An empty `source` is sent as "mcp".
  Op<void> SetSecret(ContextPtr ctx, std::string sandbox_id, std::string name, std::string value,
                     std::string source) const;
  Op<std::optional<std::vector<std::string>>> ListSecrets(ContextPtr ctx,
                                                          std::string sandbox_id) const;
  Op<BuildResponse> Build(ContextPtr ctx, std::string sandbox_id) const;
  // An empty `cluster` deploys where the provisioner decides.
  Op<DeployResponse> Deploy(ContextPtr ctx, std::string sandbox_id, std::string cluster) const;

  // --- sandbox runtime: `sandbox_url` is used as given, a trailing "/" included ---------------
  // A command the runtime refused with a message fails with exactly that message, and the
  // reply still holds the runtime's record.
  ReplyOp<ExecResult> Exec(ContextPtr ctx, std::string sandbox_url, std::string command,
                           std::string session_id, std::string exec_dir, double timeout) const;
  Op<RuntimeObject> ReadFile(ContextPtr ctx, std::string sandbox_url, std::string file,
                             std::int64_t start_line, std::int64_t end_line) const;
  Op<RuntimeObject> WriteFile(ContextPtr ctx, std::string sandbox_url, std::string file,
                              std::string content, bool append) const;
  Op<RuntimeObject> ListFiles(ContextPtr ctx, std::string sandbox_url, std::string path,
                              bool recursive) const;
  Op<RuntimeObject> FindFiles(ContextPtr ctx, std::string sandbox_url, std::string path,
                              std::string glob) const;
  Op<RuntimeObject> SearchInFile(ContextPtr ctx, std::string sandbox_url, std::string file,
                                 std::string regex) const;
  Op<RuntimeObject> ReplaceInFile(ContextPtr ctx, std::string sandbox_url, std::string file,
                                  std::string old_str, std::string new_str) const;
  Op<RuntimeObject> BgStart(ContextPtr ctx, std::string sandbox_url, std::string command,
                            std::string exec_dir, std::map<std::string, std::string> env) const;
  Op<RuntimeObject> BgList(ContextPtr ctx, std::string sandbox_url) const;
  Op<RuntimeObject> BgStatus(ContextPtr ctx, std::string sandbox_url, std::string id) const;
  Op<RuntimeObject> BgLogs(ContextPtr ctx, std::string sandbox_url, std::string id,
                           std::int64_t cursor) const;
  Op<RuntimeObject> BgInterrupt(ContextPtr ctx, std::string sandbox_url, std::string id) const;
  // Stops the command running in shell session `session_id`, if any, so that the session
  // takes the next one at once: what a cancelled command_run leaves behind.
  Op<RuntimeObject> SessionInterrupt(ContextPtr ctx, std::string sandbox_url,
                                     std::string session_id) const;
  // Pass a named record: GCC 12 destroys a braced temporary written inside a co_await
  // expression twice (`co_await c.PortWait(ctx, url, PortWaitRequest{...})` crashes).
  Op<RuntimeObject> PortWait(ContextPtr ctx, std::string sandbox_url, PortWaitRequest req) const;
  Op<RuntimeObject> ProjectStart(ContextPtr ctx, std::string sandbox_url, std::string name) const;
  Op<RuntimeObject> ProjectStop(ContextPtr ctx, std::string sandbox_url, std::string name) const;
  Op<RuntimeObject> ProjectRestart(ContextPtr ctx, std::string sandbox_url, std::string name) const;
  Op<RuntimeObject> ProjectList(ContextPtr ctx, std::string sandbox_url) const;
  Op<RuntimeObject> ProjectLogs(ContextPtr ctx, std::string sandbox_url, std::string name) const;
  Op<RuntimeObject> ProjectStartAll(ContextPtr ctx, std::string sandbox_url) const;
  // An empty `language` leaves the runtime's default.
  Op<RuntimeObject> CreateContext(ContextPtr ctx, std::string sandbox_url, std::string language,
                                  std::string context_id) const;
  Op<RuntimeObject> DeleteContext(ContextPtr ctx, std::string sandbox_url,
                                  std::string context_id) const;
  // Interrupts the execution running in the kernel of `context_id`, if any; the kernel and its
  // state stay. What a cancelled code_exec leaves behind.
  Op<RuntimeObject> ContextInterrupt(ContextPtr ctx, std::string sandbox_url,
                                     std::string context_id) const;
  // Runs `code` in the kernel of `context_id` and folds the event stream it answers with.
  // Failures read "build request: ...", "exec: <cause>", "exec: <message> (status N)" and
  // "exec: status N: <body>"; a stream that breaks off fails with the read error itself, and
  // the reply then holds whatever had arrived.
  ReplyOp<CodeExecResult> ExecCode(ContextPtr ctx, std::string sandbox_url, std::string context_id,
                                   std::string code, std::int64_t timeout_seconds) const;

  // `req` sent to the provisioner, its answer handed back whole whatever the status.
  boost::asio::awaitable<CallResult> Call(ContextPtr ctx, Request req) const;

  // The request core of every operation but ExecCode: sends `body` (already JSON, none for
  // no body), reads the answer whole and closes it.
  boost::asio::awaitable<CallResult> exchange(ContextPtr ctx, std::string method, std::string url,
                                              std::optional<std::string> body) const;
  // exchange() worded for the tools: hands back the body of an answer below 400.
  Op<std::string> doRequest(ContextPtr ctx, std::string method, std::string url,
                            std::optional<std::string> body) const;

  const std::string& provisionerURL() const { return provisioner_url_; }
  const std::string& apiKey() const { return api_key_; }
  const std::shared_ptr<http::Client>& httpClient() const { return http_client_; }

  // Absent means no hook.
  const PostCreateHookFn PostCreateHook;

 private:
  std::string provisioner_url_;  // without a trailing "/"
  std::string api_key_;          // sent as X-Sandbox-API-Key when non-empty
  std::shared_ptr<http::Client> http_client_;
};

// The client the tools share. `provisioner_url` loses every trailing "/". `http_client` is
// used as it is (the stdio command's has no overall timeout, so only the call's context bounds
// a request) and must not be null.
std::shared_ptr<Client> NewClient(std::string provisioner_url, std::string api_key,
                                  std::shared_ptr<http::Client> http_client,
                                  PostCreateHookFn hook = {});

}  // namespace corvane::platform
