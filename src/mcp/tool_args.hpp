/*
 * Declares one plain record per tool input, each with a static name and a static tuple of field
 * descriptors that tie JSON keys to members. The tool handlers receive these records as their
 * arguments and apply the checks the schema cannot express, chiefly refusing empty strings for
 * required keys, since a required key may still arrive as "". Several tools share one record, so a
 * change to a shared record or description reaches every tool that uses it.
 */
#pragma once
// The input records of the 26 tools. Each record's keys, types and descriptions are what the
// AI client reads in the tool's input schema, so the descriptions are part of the interface:
// they tell the model what to pass, and changing a word changes how it calls us. A property
// is required exactly when it is not omitEmpty.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace corvane::mcp {

// `sandbox_create`
struct sandboxCreateArgs {
  // Required by the schema, yet sandboxCreate still refuses an empty string, because a present key
  // may carry "".
  std::string sandbox_id;
  // Zero is both the default and the "no TTL" value, so omitting the key and sending 0 reach
  // createSandbox alike.
  std::int64_t ttl_seconds = 0;
  // Forwarded to createSandbox even when empty; which classes exist is not checked here.
  std::string runtime_class;

  static constexpr std::string_view jsonName = "sandboxCreateArgs";
  // The order and content of this tuple are the tool's input schema as the client sees it; adding,
  // renaming or marking a field omitEmpty changes what the model is told to send.
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &sandboxCreateArgs::sandbox_id,
                    "stable identity for the sandbox"),
        json::field("ttl_seconds", &sandboxCreateArgs::ttl_seconds, json::omitEmpty,
                    "reaper deadline in seconds; 0 = no TTL"),
        json::field("runtime_class", &sandboxCreateArgs::runtime_class, json::omitEmpty,
                    "Kubernetes RuntimeClass (gvisor / kata / firecracker)"),
    };
  }
};

// `sandbox_list`
struct sandboxListArgs {
  // Selects the branch in sandboxList: empty calls ListSandboxes and wraps the list under
  // "sandboxes", non-empty calls GetSandbox and returns that one sandbox's info unwrapped.
  std::string sandbox_id;

  static constexpr std::string_view jsonName = "sandboxListArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &sandboxListArgs::sandbox_id, json::omitEmpty,
                    "optional: pass to describe one sandbox; omit to list all"),
    };
  }
};

// `sandbox_delete`
struct sandboxIDArgs {
  // sandboxDelete refuses an empty id and, on success, echoes it back beside "ok": true.
  std::string sandbox_id;

  static constexpr std::string_view jsonName = "sandboxIDArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &sandboxIDArgs::sandbox_id, "the sandbox id"),
    };
  }
};

// `service_list`
struct serviceListArgs {
  // Empty becomes "service" in serviceList; any other text goes to ListCatalog unchecked and is
  // echoed as "kind" in the result.
  std::string kind;

  static constexpr std::string_view jsonName = "serviceListArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field(
            "kind", &serviceListArgs::kind, json::omitEmpty,
            "narrow to one kind: service | dev_dep | skill. Default returns just services."),
    };
  }
};

// `service_bind`
struct serviceBindArgs {
  // serviceBind refuses the call unless both this and service are non-empty.
  std::string sandbox_id;
  std::string service;
  // An empty version goes to BindService as is, leaving the choice of version to the provisioner.
  std::string version;

  static constexpr std::string_view jsonName = "serviceBindArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &serviceBindArgs::sandbox_id,
                    "the sandbox to wire the service into"),
        json::field("service", &serviceBindArgs::service,
                    "service name from the catalog (e.g. trino, spark)"),
        json::field("version", &serviceBindArgs::version, json::omitEmpty,
                    "optional version pin; default = latest in catalog"),
    };
  }
};

// `secret_set`
struct secretSetArgs {
  std::string sandbox_id;
  // The pattern in the description is enforced by the provisioner, not here; its refusal returns
  // as an ordinary error.
  std::string name;
  // Required as a key but may be empty, and secretSet sends it as given; its result carries only
  // the name and "ok", never this value.
  std::string value;

  static constexpr std::string_view jsonName = "secretSetArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &secretSetArgs::sandbox_id, "the sandbox to set the env on"),
        json::field("name", &secretSetArgs::name, "env var name; must match [A-Z_][A-Z0-9_]*"),
        json::field(
            "value", &secretSetArgs::value,
            "value (rejected if it looks like a secret — use zeq env set on terminal for those)"),
    };
  }
};

// `secret_list`, `build`
struct sandboxIDOnlyArgs {
  // Shared by secret_list and build; both refuse an empty id before calling the client.
  std::string sandbox_id;

  static constexpr std::string_view jsonName = "sandboxIDOnlyArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &sandboxIDOnlyArgs::sandbox_id, "the sandbox id"),
    };
  }
};

// `deploy`
struct deployArgs {
  std::string sandbox_id;
  // Passed to Deploy unchanged, empty included.
  std::string cluster;

  static constexpr std::string_view jsonName = "deployArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &deployArgs::sandbox_id, "the sandbox to deploy"),
        json::field("cluster", &deployArgs::cluster, json::omitEmpty,
                    "target cluster id; defaults to the provisioner's configured cluster"),
    };
  }
};

// `command_run`
struct commandRunArgs {
  // commandRun refuses the call when this or command is empty.
  std::string sandbox_url;
  std::string command;
  // Decides what a cancelled call leaves behind: with an id, commandRun calls interruptAbandoned
  // for that session, whose next command would otherwise wait behind the abandoned one; without
  // one it only logs, as the command ran in a session nothing else can name.
  std::string session_id;
  std::string exec_dir;
  // A double, sent to Exec exactly as given; only the local deadline substitutes 120 for zero or
  // negative values, caps it at kLongestToolTimeout and rounds up, so 0 gives a 120 s deadline and
  // 90.5 gives 91 s, each plus kToolDeadlineMargin.
  double timeout = 0;

  static constexpr std::string_view jsonName = "commandRunArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &commandRunArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("command", &commandRunArgs::command, "the shell command to execute"),
        json::field("session_id", &commandRunArgs::session_id, json::omitEmpty,
                    "persistent bash PTY id; same id keeps cwd & env"),
        json::field("exec_dir", &commandRunArgs::exec_dir, json::omitEmpty,
                    "working directory for the command"),
        json::field(
            "timeout", &commandRunArgs::timeout, json::omitEmpty,
            "per-call timeout in seconds. Default 120 covers most work; pick deliberately for "
            "known-slow commands. Rubric — quick checks (ls, cat, ps, git status, curl with "
            "--max-time): 30. Tests / one-off builds (pytest, go build, cargo build small): 120 "
            "(default). Package installs (pip install -r, npm install, apt-get install): 300; bump "
            "to 600 for heavy ML / langchain / full node_modules trees. Container builds (docker "
            "build, buildah): 900. Multi-minute data jobs / migrations: set explicitly to your "
            "best estimate × 1.5. NEVER bail on a hard_timeout status without first retrying with "
            "a higher value — the tunnel is fine; only the per-call budget expired."),
    };
  }
};

// `command_start`
struct commandStartArgs {
  std::string sandbox_url;
  std::string command;
  std::string exec_dir;
  // Moved into the BgStart call rather than copied.
  std::map<std::string, std::string> env;

  static constexpr std::string_view jsonName = "commandStartArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &commandStartArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("command", &commandStartArgs::command,
                    "the shell command to spawn (e.g. 'python3 -m http.server 8000')"),
        json::field("exec_dir", &commandStartArgs::exec_dir, json::omitEmpty,
                    "working directory; defaults to /workspace"),
        json::field("env", &commandStartArgs::env, json::omitEmpty, "extra env vars to set"),
    };
  }
};

// `command_logs`
struct commandLogsArgs {
  std::string sandbox_url;
  // Empty lists every background command through BgList; when set, commandLogs asks BgStatus first
  // and calls BgLogs only if that succeeded, returning both under "status" and "logs".
  std::string id;
  // Sent to BgLogs even when 0, so a first call reads from the start and later calls pass back the
  // returned cursor.
  std::int64_t cursor = 0;

  static constexpr std::string_view jsonName = "commandLogsArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &commandLogsArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("id", &commandLogsArgs::id, json::omitEmpty,
                    "optional: omit to list all background commands; pass an id to get status + "
                    "logs for one"),
        json::field("cursor", &commandLogsArgs::cursor, json::omitEmpty,
                    "byte offset to start reading from (only used when id is set); pass back the "
                    "cursor from the previous call"),
    };
  }
};

// `command_interrupt`
struct commandIDArgs {
  std::string sandbox_url;
  // Both keys are required, and commandInterrupt also refuses either when empty.
  std::string id;

  static constexpr std::string_view jsonName = "commandIDArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &commandIDArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("id", &commandIDArgs::id,
                    "the background command id returned by command_start"),
    };
  }
};

// `file_read`
struct fileReadArgs {
  std::string sandbox_url;
  std::string file;
  // Both bounds go to ReadFile unchanged, including 0, so what 0 or an inverted range means is the
  // runtime's decision.
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;

  static constexpr std::string_view jsonName = "fileReadArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &fileReadArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("file", &fileReadArgs::file, "absolute file path inside the sandbox"),
        json::field("start_line", &fileReadArgs::start_line, json::omitEmpty,
                    "1-based start line (optional)"),
        json::field("end_line", &fileReadArgs::end_line, json::omitEmpty,
                    "inclusive end line (optional)"),
    };
  }
};

// `file_write`
struct fileWriteArgs {
  std::string sandbox_url;
  std::string file;
  // Required as a key, but an empty string is still sent and writes an empty file.
  std::string content;
  bool append = false;

  static constexpr std::string_view jsonName = "fileWriteArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &fileWriteArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("file", &fileWriteArgs::file, "absolute file path inside the sandbox"),
        json::field("content", &fileWriteArgs::content, "file content to write"),
        json::field("append", &fileWriteArgs::append, json::omitEmpty,
                    "true to append instead of overwrite"),
    };
  }
};

// `file_list`
struct fileListArgs {
  std::string sandbox_url;
  std::string path;
  // Ignored whenever glob is set: fileList then calls FindFiles with only the path and the glob.
  bool recursive = false;
  std::string glob;

  static constexpr std::string_view jsonName = "fileListArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &fileListArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("path", &fileListArgs::path, "directory path inside the sandbox"),
        json::field("recursive", &fileListArgs::recursive, json::omitEmpty,
                    "recurse into subdirectories"),
        json::field(
            "glob", &fileListArgs::glob, json::omitEmpty,
            "optional glob filter (e.g. '**/*.py'); when set, results contain only matching paths"),
    };
  }
};

// `file_search`
struct fileSearchArgs {
  std::string sandbox_url;
  std::string file;
  // fileSearch refuses the call if any of the three strings is empty; the regex's syntax is not
  // checked here.
  std::string regex;

  static constexpr std::string_view jsonName = "fileSearchArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &fileSearchArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("file", &fileSearchArgs::file, "absolute file path to search in"),
        json::field("regex", &fileSearchArgs::regex,
                    "regular expression to match against each line"),
    };
  }
};

// `file_replace`
struct fileReplaceArgs {
  std::string sandbox_url;
  std::string file;
  // Both strings are moved to ReplaceInFile as given, empty included; fileReplace checks only the
  // URL and the file.
  std::string old_str;
  std::string new_str;

  static constexpr std::string_view jsonName = "fileReplaceArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &fileReplaceArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("file", &fileReplaceArgs::file, "absolute file path"),
        json::field("old_str", &fileReplaceArgs::old_str, "literal string to find"),
        json::field("new_str", &fileReplaceArgs::new_str, "replacement"),
    };
  }
};

// `port_wait`
struct portWaitArgs {
  std::string sandbox_url;
  // A 64-bit integer; portWait refuses only 0, so other values, negative ones included, reach
  // PortWaitRequest unchecked.
  std::int64_t port = 0;
  // Zero goes to the runtime as is, and the call lasts as long as the runtime waits.
  std::int64_t timeout_seconds = 0;

  static constexpr std::string_view jsonName = "portWaitArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &portWaitArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("port", &portWaitArgs::port, "TCP port to wait for"),
        json::field("timeout_seconds", &portWaitArgs::timeout_seconds, json::omitEmpty,
                    "max wait in seconds; default 30"),
    };
  }
};

// `project_start`
struct projectStartArgs {
  std::string sandbox_url;
  std::string name;
  // True makes projectStart call ProjectRestart instead of ProjectStart.
  bool restart = false;

  static constexpr std::string_view jsonName = "projectStartArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &projectStartArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("name", &projectStartArgs::name,
                    "project name (the directory under /workspace/projects containing "
                    ".sandbox-project.json)"),
        json::field("restart", &projectStartArgs::restart, json::omitEmpty,
                    "if true and the project is already running, stop then start it"),
    };
  }
};

// `project_stop`, `project_logs`
struct projectNameArgs {
  std::string sandbox_url;
  // Shared by project_stop and project_logs, so a change to this description reaches both tools.
  std::string name;

  static constexpr std::string_view jsonName = "projectNameArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &projectNameArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("name", &projectNameArgs::name,
                    "project name (the directory under /workspace/projects containing "
                    ".sandbox-project.json)"),
    };
  }
};

// `project_start_all`, `project_list`
struct sandboxURLOnlyArgs {
  // Shared by project_start_all and project_list; both refuse an empty URL.
  std::string sandbox_url;

  static constexpr std::string_view jsonName = "sandboxURLOnlyArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &sandboxURLOnlyArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
    };
  }
};

// `code_exec`
struct codeExecArgs {
  std::string sandbox_url;
  std::string context_id;
  std::string code;
  // Whole seconds as an integer, unlike the double timeout of commandRunArgs.
  std::int64_t timeout = 0;

  static constexpr std::string_view jsonName = "codeExecArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &codeExecArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("context_id", &codeExecArgs::context_id, json::omitEmpty,
                    "kernel id; new id = auto-spawn; omit = auto-generate. Reuse the returned "
                    "context_id to keep state."),
        json::field("code", &codeExecArgs::code,
                    "Python source. The last line, if it's an expression, becomes the structured "
                    "'result' in the response."),
        json::field("timeout", &codeExecArgs::timeout, json::omitEmpty,
                    "max wall-clock for this execution in seconds (default 30)"),
    };
  }
};

// `code_close`
struct codeContextIDArgs {
  std::string sandbox_url;
  // Required here, unlike in codeExecArgs, where it is omitEmpty.
  std::string context_id;

  static constexpr std::string_view jsonName = "codeContextIDArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &codeContextIDArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("context_id", &codeContextIDArgs::context_id, "the context id to close"),
    };
  }
};
}  // namespace corvane::mcp
