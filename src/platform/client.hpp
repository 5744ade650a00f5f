#pragma once
// The one road to the platform: every request the program sends it is an operation here. The
// provisioner (paths under /api/, at the client's base URL) and a sandbox's runtime (paths
// under /v1/, at that sandbox's `sandbox_url`) over the tunnel; before a tunnel exists, the
// control plane's enrollment and the broker's cluster list over a direct transport. The client
// knows nothing of the tunnel: every request goes through the HTTP client it was handed, whose
// transport carries it wherever it must go (the commands wire one in, cli/tunnel_client.hpp).
// The MCP tools and the terminal commands both call it; each words failures its own way, the
// tools as below, the commands from the parts a CallError carries.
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

// Which answers an operation takes, declared beside each operation's definition. judge() in
// client.cpp is the one place an answer's status is compared.
struct Accepts {
  enum class Status {
    any,       // whatever the status, the body is the answer
    below400,  // any status under 400
    only200,   // exactly 200
  } status;
  // What a body that broke off means.
  enum class Cut {
    failsFirst,        // the body is the answer: a cut fails before the status is judged
    failsAfterStatus,  // a refused status stands with what arrived; an accepted one fails
    ignored,           // the body of an accepted answer is never used
  } cut;
};

// Why a call gave no answer its caller takes, with every part a message may name, so that each
// caller words it its own way (the tools as the header comment above says, each terminal
// command as it always has).
struct CallError {
  enum class Step {
    build,   // the URL does not parse; `cause` says why
    send,    // no answer's head came; `cause` as the HTTP client words it (`Post "<url>": ...`)
    read,    // the body broke off; `cause` is the read error, `body` what arrived
    status,  // a status the operation does not take; `body` as far as it arrived
    decode,  // an accepted answer of the wrong shape; `cause` is the decoder's
  } step = Step::build;
  std::string method;
  std::string path;  // under the base URL, escaped: what the terminal commands name
  std::string url;   // the whole URL
  Error cause;
  int status = 0;
  std::string status_line;  // "404 Not Found"
  std::string body;
};
template <class T>
using CallOutcome = boost::system::result<T, CallError>;

// The one status rule: `answer` (its status, status line and body filled in) judged as
// `accepts` declares, `read_error` saying why the body broke off, if it did. Hands back the
// body of an answer taken.
CallOutcome<std::string> judge(Accepts accepts, CallError answer, std::optional<Error> read_error);

class Client {
 public:
  // Prefer NewClient, which hands out the shared pointer every tool handler keeps.
  Client(std::string provisioner_url, std::string api_key,
         std::shared_ptr<http::Client> http_client, PostCreateHookFn hook);

  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;
  template <class T>
  using ReplyOp = boost::asio::awaitable<Reply<T>>;
  template <class T>
  using CallOp = boost::asio::awaitable<CallOutcome<T>>;

  // --- before a tunnel exists: over a direct transport, at the base URL the client was made
  // with. The request's context is not consulted (the direct transport bounds each exchange),
  // and URLs show redacted.
  // Enrollment with the control plane (base URL: the app URL). Errors: "post <url>: <transport
  // error>", "read response: ...", "<status line>: <body trimmed>" for any status but 200,
  // "decode response: ...", and "bridge_url \"<url>\" in the answer: refusing plain http ..."
  // for a bridge URL that would carry the tunnel in the clear.
  Op<EnrollResponse> Enroll(ContextPtr ctx, std::string token, std::string csr_pem) const;
  // The broker's clusters, in its order (base URL: the broker URL, over the device's mutual
  // TLS). Errors: the URL's own, "get <url>: <transport or read error>", "<status line>:
  // <body trimmed>" for any status but 200, "decode: ...".
  Op<std::vector<ClusterInfo>> ListClusters(ContextPtr ctx) const;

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

  // --- the terminal commands' provisioner operations: each failure a CallError the command
  // words itself. Their bodies go out with their keys sorted, as those commands have always
  // written them (the tools' bodies keep their records' field order). Pass named records: see
  // PortWait.
  // `env set`: the answer's text. Takes any status below 400.
  CallOp<std::string> StageSecret(ContextPtr ctx, std::string sandbox_id, SecretRequest body) const;
  // `env list`: the names staged in the sandbox, in the platform's order; none read as empty.
  // Takes 200 only.
  CallOp<std::vector<std::string>> ListSecretNames(ContextPtr ctx, std::string sandbox_id) const;
  // `deploy`: the answer's text. Takes any status below 400.
  CallOp<std::string> RequestDeploy(ContextPtr ctx, std::string sandbox_id,
                                    DeployRequest body) const;
  // `service bind --sandbox`: the values posted to one sandbox at once; the answer's text.
  // Takes any status below 400.
  CallOp<std::string> BindValues(ContextPtr ctx, std::string sandbox_id,
                                 StoredBindingRequest body) const;
  // A stored cluster default posted to a new sandbox, in its record's field order. Takes 200
  // only; the answer's body is not used.
  CallOp<void> PostStoredBinding(ContextPtr ctx, std::string sandbox_id,
                                 StoredBindingRequest body) const;
  // `service list`: the catalog's services, `EnvVars` read from each entry's `extra`. Takes
  // any status: an error answer shaped like a catalog lists what it holds.
  CallOp<std::vector<CatalogService>> ListServices(ContextPtr ctx) const;
  // `service bind`: the first service named `name` (compared byte for byte), with the members
  // of its `extra` laid over it; none when the catalog has no such service. Takes 200 only.
  CallOp<std::optional<CatalogService>> FindService(ContextPtr ctx, std::string name) const;

  const std::string& baseURL() const { return provisioner_url_; }
  const std::string& apiKey() const { return api_key_; }
  const std::shared_ptr<http::Client>& httpClient() const { return http_client_; }

  // The request core of every operation but ExecCode: sends `body` (already JSON, none for no
  // body), reads the answer whole, closes it and judges it as `accepts` declares. A bare
  // exchange hands a transport failure back without the HTTP client's `<Method> "<url>"`.
  CallOp<std::string> exchange(ContextPtr ctx, std::string method, std::string url,
                               std::optional<std::string> body, Accepts accepts,
                               bool bare = false) const;

  // Absent means no hook.
  const PostCreateHookFn PostCreateHook;

 private:
  std::string provisioner_url_;  // the base URL, without a trailing "/"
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
