/*
 * Turns handler values into tool call results and registers the tool catalogue. jsonResult first
 * reckons an upper bound on a value's indented text with writtenSizeBound. If that bound is over
 * kMaxAnswerBytes, it returns an error result without writing the text; otherwise it writes the
 * value into one text item. Register wraps each named handler coroutine in Bound through add,
 * which reads the handler's input and output types from its signature via HandlerTraits and hands
 * them to ToolRegistry::addTool. The tools that wait long on the platform also get a ProgressBeat.
 */
#include "mcp/tools.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "mcp/protocol/dispatcher.hpp"
#include "mcp/protocol/server.hpp"

namespace corvane::mcp {

// Builds a result whose single content item is `text`. Unlike errResult, it leaves is_error
// untouched.
CallToolResult jsonText(std::string text) {
  CallToolResult result;
  result.content.push_back(textContent(std::move(text)));
  return result;
}

std::size_t writtenSizeBound(const boost::json::value& value, std::size_t bound) {
  // Worst cases of the writer: "<", ">", "&" and controls as \u00XX (6), a quote or backslash
  // as two, a byte of a multi-byte character as two (U+2028 is three bytes written as six).
  const auto stringBound = [](std::string_view s) {
    std::size_t n = 2;
    for (unsigned char c : s) {
      // Every control byte is charged the full six, even one the writer might emit as a
      // two-character escape such as \n. The result may overcount but never undercounts.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        n += 6;
      } else if (c == '"' || c == '\\') {
        n += 2;
      } else if (c >= 0x80) {
        // Charging two per byte keeps the bound whether a multi-byte character is written raw (one
        // per byte) or escaped.
        n += 2;
      } else {
        n += 1;
      }
    }
    return n;
  };
  // Depth-first, without recursion: an answer's nesting is the reader's to bound, not ours.
  struct Item {
    const boost::json::value* v;
    std::size_t depth;
  };
  // An explicit stack seeded with the root at depth 0. Deep nesting grows this vector instead of
  // the call stack.
  std::vector<Item> todo{{&value, 0}};
  std::size_t total = 0;
  // Stops as soon as the running total passes `bound`, so a huge value is only walked until the
  // limit is crossed. Example: with bound 100, an item that lifts the total from 90 to 130 ends
  // the loop, and 130 is returned.
  while (!todo.empty() && total <= bound) {
    const Item item = todo.back();
    todo.pop_back();
    // A line of its own: its indentation, a comma and a line feed.
    total += 2 * item.depth + 2;
    const boost::json::value& v = *item.v;
    if (v.is_string()) {
      total += stringBound(v.get_string());
    } else if (v.is_object()) {
      total += 2;
      for (const auto& member : v.get_object()) {
        // The key is reckoned like any string, and the extra 2 covers what separates it from its
        // value.
        total += stringBound(member.key()) + 2;
        // Children are popped in reverse order of pushing. The order is harmless because only the
        // sum is kept.
        todo.push_back({&member.value(), item.depth + 1});
      }
    } else if (v.is_array()) {
      total += 2;
      for (const auto& element : v.get_array()) todo.push_back({&element, item.depth + 1});
    } else {
      // A signed 64-bit integer is at most 20 characters, so it fits within this allowance.
      total += 32;  // a number, true, false or null
    }
  }
  // Once the loop has stopped early, this is only known to exceed `bound`; it is not the value's
  // full reckoning.
  return total;
}

CallToolResult jsonResult(const boost::json::value& value) {
  // Passing the limit as the bound makes the walk stop right after the limit is crossed. A value
  // whose bound is exactly kMaxAnswerBytes is still written.
  if (writtenSizeBound(value, kMaxAnswerBytes) > kMaxAnswerBytes) {
    return errResult(fmt::format(
        "result larger than the {} bytes one message may carry: refused before it was written",
        kMaxAnswerBytes));
  }
  // Reached only when the reckoned bound fits, so the written text cannot exceed kMaxAnswerBytes.
  return jsonText(json::marshalIndent(value));
}

// The message goes out unchanged as the only content item. jsonOutcome relies on is_error being
// set on refused values so it can drop the structured output too.
CallToolResult errResult(std::string message) {
  CallToolResult result;
  result.content.push_back(textContent(std::move(message)));
  result.is_error = true;
  return result;
}

namespace {

// The tool descriptions are what the AI client reads to decide which tool to call and how, so
// they are part of the interface, checked word for word by the tool-list golden file.
constexpr std::string_view kSandboxCreateDescription =
    "Spin up an isolated sandbox container. Returns `sandbox_url` (the runtime endpoint every "
    "other tool needs) and `sandbox_id`. FIRST-TOUCH CHECKLIST after a successful create: "
    "`command_run \"cat /etc/sandbox/docs/README.md\"` to load the recipe router, then read the "
    "cheat-sheet matching what the user asked for (e.g. agent.md, app.md). Pass `sandbox_id` for "
    "stable identity across calls, or omit for a generated one.";
constexpr std::string_view kSandboxListDescription =
    "Inspect sandboxes the provisioner manages. With no `sandbox_id`: returns ALL sandboxes (url, "
    "status, ttl). With `sandbox_id`: returns full details for that one — use this if you lost the "
    "URL from sandbox_create.";
constexpr std::string_view kSandboxDeleteDescription =
    "Tear down a sandbox by id. Always call when the user is done — sandboxes hold real Docker "
    "resources.";
constexpr std::string_view kServiceListDescription =
    "List cluster services the current cluster offers (Trino, Spark, shared-postgres, …). Each "
    "entry's `extra.env_vars` lists the env var names ZEQ will inject when the service is bound — "
    "read those in your code. With `kind` set, narrow to one of: service | dev_dep | skill. "
    "Default returns just services. USE BEFORE writing code that talks to a cluster service so you "
    "know the canonical env vars to read.";
constexpr std::string_view kServiceBindDescription =
    "Wire a cluster service (Trino, Spark, …) into the sandbox. Returns the env var names the "
    "service exposes — your code reads those at runtime. In dev mode, dev-tier credentials are "
    "minted automatically. In production the same call mints prod-tier creds at deploy time. Code "
    "reads env vars (e.g. os.environ['TRINO_URL']) — DO NOT hardcode connection strings. At "
    "deploy, every bound service becomes a `requires:` line in the deployment manifest.";
constexpr std::string_view kSecretSetDescription =
    "Set a non-secret env var the app needs (e.g. APP_ENV=production, FEATURE_FLAG_X=true). "
    "REJECTS values matching common secret patterns (sk-*, AKIA*, JWT shape, etc) with code B010 — "
    "for those, tell the user to run `zeq env set <NAME>` in their terminal so the value never "
    "enters chat context.";
constexpr std::string_view kSecretListDescription =
    "List names of env vars + secrets staged in the sandbox (NEVER returns values). Use to know "
    "what's available before writing code that reads from env.";
constexpr std::string_view kBuildDescription =
    "Build a deployable image for the sandbox. Walks /workspace/projects/, picks the one project "
    "(or errors if multiple), generates a Dockerfile + manifest, writes them under "
    "/workspace/.build/. Returns the image tag. USE before deploy to inspect what'll ship. Bound "
    "services + staged secrets are automatically declared in the manifest.";
constexpr std::string_view kDeployDescription =
    "Deploy this sandbox's app to the cluster. Builds implicitly, posts the manifest to ZEQ, "
    "returns the deployment_id + public_url. PUBLIC ACTION — verify with the user before invoking "
    "unless they explicitly asked you to deploy.";
constexpr std::string_view kCommandRunDescription =
    "Run a BLOCKING shell command and wait for stdout/exit_code. Reuse `session_id` across calls "
    "for a persistent bash PTY (keeps cwd/env). USE FOR: pip/npm installs, pytest, curl, git, "
    "build/deploy commands. DO NOT USE FOR: writing files (use `file_write` — 5 ms vs 100-300 ms "
    "per heredoc) or long-running servers (use `command_start` or `project_start`). TIMEOUT: pick "
    "`timeout` deliberately — full rubric on the schema, but the headline is 300+ for pip/npm "
    "install, 900 for docker build. A `hard_timeout` status is NOT a tunnel failure; retry with a "
    "higher timeout before giving up.";
constexpr std::string_view kCommandStartDescription =
    "Spawn a background shell command. Returns an `id` for command_logs / command_interrupt. USE "
    "FOR: truly throwaway watchers you'll kill in the same chat (tail -f, one-off stress loops). "
    "DO NOT USE FOR: any server you'll iterate on across turns — those want `project_start` "
    "(auto-restart, health checks, depends_on, port discovery).";
constexpr std::string_view kCommandLogsDescription =
    "Inspect background commands. With no `id`: list every background command with status "
    "snapshots. With `id`: return that command's status PLUS new stdout/stderr since byte `cursor` "
    "(pass back the returned cursor to incrementally tail).";
constexpr std::string_view kCommandInterruptDescription =
    "Stop a background command by id: SIGTERM the process group, escalate to SIGKILL after 5 s "
    "grace.";
constexpr std::string_view kFileReadDescription =
    "Read a file. Pass `start_line`+`end_line` to slice a big file. Returns 403 on "
    "/etc/sandbox/creds/* — read those in your code, not through this tool.";
constexpr std::string_view kFileWriteDescription =
    "Write a file (overwrite by default; `append=true` to extend). Creates parent dirs "
    "automatically — no `mkdir -p` needed. THIS IS THE TOOL FOR CREATING FILES. Heredocs via "
    "`command_run` (`cat > x <<EOF`, `tee`, `printf > x`, `echo > x`, `python3 -c "
    "open(...).write(...)`) are FORBIDDEN — 100-300 ms PTY round-trip vs ~5 ms direct os.WriteFile "
    "here.";
constexpr std::string_view kFileListDescription =
    "Enumerate paths under a directory. `recursive=true` walks subdirs. `glob` (e.g. `**/*.py`, "
    "`src/*.tsx`) filters to matching paths — set this to use this tool as a find. For content "
    "search inside a file, use `file_search`.";
constexpr std::string_view kFileSearchDescription =
    "Regex-search inside ONE file. Returns matching lines + 1-based line numbers. For multi-file "
    "grep, use command_run with grep.";
constexpr std::string_view kFileReplaceDescription =
    "Replace every occurrence of literal `old_str` with `new_str` in one file (atomic). For "
    "complex edits, do file_read → modify in code → file_write.";
constexpr std::string_view kPortWaitDescription =
    "Block until a TCP port enters LISTEN inside the sandbox, or `timeout_seconds` elapses. Call "
    "after `command_start` on a server, before curling it.";
constexpr std::string_view kProjectStartDescription =
    "Start a managed project. Reads `/workspace/projects/<name>/.sandbox-project.json` (fields: "
    "`start_command` ARGV ARRAY, optional `auto_restart`, `health_check`, `depends_on`, `env`, "
    "`env_file`). `restart=true` stop+starts. Auto-resolves `depends_on` so calling "
    "`project_start(\"frontend\")` cascades to backend. DEFAULT this over command_start for any "
    "server the user will touch more than once. Manifest format: /etc/sandbox/docs/projects.md.";
constexpr std::string_view kProjectStopDescription =
    "Stop a managed project (SIGTERM the process group, SIGKILL after grace).";
constexpr std::string_view kProjectStartAllDescription =
    "Bring up EVERY project under /workspace/projects/, respecting per-project `depends_on` order. "
    "Use this for multi-service apps (backend + frontend + worker) instead of multiple "
    "`project_start` calls.";
constexpr std::string_view kProjectListDescription =
    "List managed projects with status, pid, discovered `ports[]`, uptime, restart_count, health, "
    "last_error. Self-check: after declaring you're done, this should show every project running "
    "with non-empty ports.";
constexpr std::string_view kProjectLogsDescription =
    "Recent log buffer (~500 lines) for a managed project. Stdout and stderr interleaved in order.";
constexpr std::string_view kCodeExecDescription =
    "Run Python statefully in a kernel. Pass any `context_id` (new = auto-spawned kernel; reused = "
    "same state across calls). Returns: `context_id` (echo back for next call), `stdout`, "
    "`stderr`, `result` (last expression as MIME dict), `displays` (matplotlib/plotly come back as "
    "renderable inline images). USE FOR: exploration — SHOW CATALOGS, df.head(), a quick "
    "histogram. ≤30 lines per call. Code you want to KEEP belongs in `file_write` under "
    "/workspace/projects/<name>/, not in a kernel that dies with the sandbox.";
constexpr std::string_view kCodeCloseDescription =
    "Shut down a kernel context and free its memory. Idempotent. Call when you're done with a "
    "context — each kernel is a real Python process.";

// The primary template is left undefined. A handler whose type is not ToolOp<Out>(*)(ClientPtr,
// ContextPtr, Args) therefore fails to compile at add.
template <class F>
struct HandlerTraits;
// Reads the output record and the argument type straight from the handler's function pointer type.
template <class Out, class Args>
struct HandlerTraits<ToolOp<Out> (*)(ClientPtr, ContextPtr, Args)> {
  using Output = Out;
  using Input = Args;
};

// Binds a handler to the shared client. operator() only forwards to the named coroutine, so
// nothing a coroutine frame refers to lives in a lambda capture.
template <auto Fn>
struct Bound {
  using Traits = HandlerTraits<decltype(Fn)>;
  // Each Bound holds its own share of the client, so the client lives as long as any registered
  // tool does.
  ClientPtr client;
  // The request itself is ignored. The context and arguments are taken by value and moved on, so
  // the coroutine frame owns them rather than referring to the caller's.
  ToolOp<typename Traits::Output> operator()(ContextPtr ctx, const CallToolRequest&,
                                             typename Traits::Input args) const {
    // Returns the handler's awaitable as it is; nothing runs until the registry awaits it.
    return Fn(client, std::move(ctx), std::move(args));
  }
};

// Fn is a template argument, not a stored callable. Each tool therefore gets a distinct Bound
// type, whose only state is the client.
template <auto Fn>
void add(ToolRegistry& registry, const ClientPtr& client, std::string_view name,
         std::string_view description, std::optional<ProgressBeat> beat = std::nullopt) {
  using Traits = HandlerTraits<decltype(Fn)>;
  // The name and description views point at constants but are copied into owned strings, so the
  // registry never depends on the views' lifetime.
  registry.addTool<typename Traits::Input, typename Traits::Output>(
      std::string(name), std::string(description), Bound<Fn>{client}, std::move(beat));
}

// The tools that wait on the platform for as long as it takes (a build, a shell command, a
// kernel, a port) keep a client that asked for progress informed, so it does not give up on
// them; the argument named is the call's own budget in seconds, when it has one.
ProgressBeat beat(std::string total_argument = {}) {
  // An empty name means the call has no budget argument of its own, as with sandbox_create or
  // build.
  return ProgressBeat{std::move(total_argument)};
}

}  // namespace

// Forwards to the registry overload, so both entry points register the same catalogue.
void Register(Server& server, std::shared_ptr<const platform::Client> client) {
  Register(server.registry(), std::move(client));
}

// The catalogue, in order. Clients see the tools sorted by name; this order is only the one
// a reader of the catalogue meets them in: provisioner, runtime, then code execution.
void Register(ToolRegistry& r, std::shared_ptr<const platform::Client> c) {
  // Each of the 26 add calls copies `c` into its own Bound. Argument names, descriptions and the
  // presence of a beat are fixed per tool here.
  add<&sandboxCreate>(r, c, "sandbox_create", kSandboxCreateDescription, beat());
  add<&sandboxList>(r, c, "sandbox_list", kSandboxListDescription);
  add<&sandboxDelete>(r, c, "sandbox_delete", kSandboxDeleteDescription);
  add<&serviceList>(r, c, "service_list", kServiceListDescription);
  add<&serviceBind>(r, c, "service_bind", kServiceBindDescription);
  add<&secretSet>(r, c, "secret_set", kSecretSetDescription);
  add<&secretList>(r, c, "secret_list", kSecretListDescription);
  add<&build>(r, c, "build", kBuildDescription, beat());
  add<&deploy>(r, c, "deploy", kDeployDescription, beat());

  // "timeout" names the command_run argument holding this call's budget in seconds for the
  // progress beat. code_exec uses the same argument name.
  add<&commandRun>(r, c, "command_run", kCommandRunDescription, beat("timeout"));
  add<&commandStart>(r, c, "command_start", kCommandStartDescription);
  add<&commandLogs>(r, c, "command_logs", kCommandLogsDescription);
  add<&commandInterrupt>(r, c, "command_interrupt", kCommandInterruptDescription);
  add<&fileRead>(r, c, "file_read", kFileReadDescription);
  add<&fileWrite>(r, c, "file_write", kFileWriteDescription);
  add<&fileList>(r, c, "file_list", kFileListDescription);
  add<&fileSearch>(r, c, "file_search", kFileSearchDescription);
  add<&fileReplace>(r, c, "file_replace", kFileReplaceDescription);
  // port_wait's budget argument is named timeout_seconds, not timeout, so the beat names that
  // argument instead.
  add<&portWait>(r, c, "port_wait", kPortWaitDescription, beat("timeout_seconds"));
  // project_start and project_start_all get a beat but name no budget argument, since neither
  // takes a timeout.
  add<&projectStart>(r, c, "project_start", kProjectStartDescription, beat());
  add<&projectStop>(r, c, "project_stop", kProjectStopDescription);
  add<&projectStartAll>(r, c, "project_start_all", kProjectStartAllDescription, beat());
  add<&projectList>(r, c, "project_list", kProjectListDescription);
  add<&projectLogs>(r, c, "project_logs", kProjectLogsDescription);

  add<&codeExec>(r, c, "code_exec", kCodeExecDescription, beat("timeout"));
  // code_close has no beat: it only shuts a kernel down and does not wait on an execution.
  add<&codeClose>(r, c, "code_close", kCodeCloseDescription);
}

}  // namespace corvane::mcp
