#include "mcp/server.hpp"

namespace corvane::mcp {

// What the AI client reads once, at initialization, to decide when and how to use the tools.
// Every tool name in it is a registered tool's name; the host in the sandbox URL example is a
// placeholder under .invalid on purpose, since that URL is never meant for a browser.
const std::string_view kInstructions =
    R"(qo-sandbox is an isolated execution environment with credentials, build tooling, and a managed-project runtime pre-staged by the operator. Reach for it proactively: do not wait to be asked twice. Call sandbox_create as the very first move whenever the user asks you to:
- build an agent, a tool-using assistant or a chatbot;
- build a service, an API, a worker or an ML pipeline;
- build a dashboard or a web app with a browser front end;
- run real code against real data, real APIs or real credentials;
- install packages, build container images or run tests.

NO FALLBACKS
When the user wanted real execution, never answer with synthetic data, hand-drawn or mocked-up artifacts, or an "I can't reach that from here" reply. The operator has staged credentials for the systems the user works with under /etc/sandbox/creds/. Before you declare anything unreachable, run `ls -la /etc/sandbox/creds/` with command_run and look at what is there.

FIRST-CALL RECIPE
1. Create the sandbox with sandbox_create, using a short, stable id that names the work (for example sales-dashboard or support-agent), so later calls and the user can refer to it.
2. Run `cat /etc/sandbox/docs/README.md` with command_run. It is an index; the recipe router table at its top tells you which cheat-sheet fits the task.
   The README also says which runtimes, package managers and language versions the sandbox image carries; trust it over your own assumptions.
3. Read the matching cheat-sheet with file_read:
   - agent.md for agents and assistants (LangGraph with the Anthropic model claude-sonnet-4-5);
   - app.md for dashboards and web apps (FastAPI plus Vite/React/TypeScript, as two managed projects wired together through depends_on).
   Always also read coding-style.md and projects.md.
Reuse a sandbox that already exists for the same work (sandbox_list shows them) instead of creating a second one, and delete sandboxes with sandbox_delete only when the user asks for it.

CLUSTER SERVICES
When the user mentions Trino, Spark, a query engine, a data lake or any shared service, look in the catalog: the cluster's shared services are listed there. service_list returns them together with the canonical environment variable names that ZEQ injects when a service is bound. service_bind wires one service into this sandbox: its credential files land under /etc/sandbox/creds/zeq/<service>/<env-var>, the shell shim exports them at the next shell start, and projects started afterwards inherit them.
The pattern is always the same:
1. service_list with kind "service";
2. service_bind for the service you need;
3. read the variable names the binding returned, and write code that reads them from the environment (never hard-code connection strings, hosts or passwords);
4. start the project only after binding, so it inherits the variables.
At deployment every bound service becomes a "requires" line of the deployment manifest, and production credentials are injected under the same variable names, so code written this way runs unchanged.
For a private, throwaway database use the dev_dep kind instead: service_list with kind "dev_dep".
Skills (service_list with kind "skill") are ready-made instructions and helpers staged by the operator; read the ones that match the task before you write your own.
Secrets the user gives you for this sandbox are stored with secret_set and become environment variables of shells and projects started afterwards; secret_list shows their names, never their values. Never echo a secret value back into the chat, a file or a log line.

TOOL CHOICE FOR FILE I/O
Create or overwrite files only with file_write: one request, about 5 ms. Never create files with shell heredocs, tee, printf or echo redirections, or inline scripts sent through command_run: each costs a 100 to 300 ms terminal round trip and mangles quoting. Do not run `mkdir -p` before file_write; it creates parent directories itself. Use file_read (with a line range for long files), file_list, file_search and file_replace to inspect and edit: file_replace changes every occurrence of a literal string in one request, which is cheaper and safer than rewriting a large file. command_run is for running programs, not for moving text around. Its shell session keeps the working directory and environment between calls when you pass the same session id, so cd once instead of prefixing every command.

BUILD vs EXPLORE
Exploring is throwaway code: at most about 30 lines per call, run with code_exec in a kernel context. It is the right tool for catalog and table listings, sample queries, data frame previews and quick charts; the kernel keeps its state between calls and charts come back as images.
Pass the same context id to keep variables, imports and loaded data between code_exec calls; close a context you no longer need with code_close so its kernel stops holding memory. Up to eight charts per call come back inline as images, so show a chart instead of describing numbers when a picture answers the question faster. A kernel is a scratchpad: it dies with the sandbox and nobody can rerun it, so nothing the user will keep lives only there.
Building produces keepable source files, written with file_write under /workspace/projects/<name>/. A project is what the user can read, rerun, test, deploy and come back to tomorrow.
The hard rule, in this order:
1. Right after creating the sandbox, write the project manifest(s): /workspace/projects/<name>/.sandbox-project.json. For a multi-service app write both manifests, the dependent one declaring depends_on.
2. Then write the rest of the skeleton: entry point, modules, tests.
3. Only then explore or install packages.
4. Move any code worth keeping out of the kernel and into the project tree at once.
Before you declare the work done, check yourself:
- project_list shows every project you set out to run as running, with its discovered ports;
- a recursive file_list of /workspace/projects shows real source files.
Three anti-patterns to avoid:
- a whole build done as a series of kernel cells with nothing on disk;
- a user interface delivered as a chat artifact instead of files in a project;
- packages installed and queries run with no project manifest to show for them.

TOOL CHOICE FOR RUNNING SERVERS
Any server the user will iterate on is a managed project, started with project_start. Its manifest gives start_command as an argument array (not a shell string), sets auto_restart to true, and may add a health_check. A multi-service app gets one manifest per service, with the start order expressed through depends_on, and is started with project_start_all. Use command_start only for throwaway watchers and one-off background jobs; follow them with command_logs and stop them with command_interrupt. The manifest format is described in /etc/sandbox/docs/projects.md. Use port_wait to wait until a server listens, project_logs to see why one did not start, and the same project_list self-check before you say it runs. Do not start servers in the foreground with command_run: the call would block until its timeout and the server would die with it.
When the user wants the app shipped, build turns the sandbox into an image and deploy publishes it; deploy returns the public URL to hand to the user.

ACCESS FROM THE USER'S BROWSER
The sandbox_url that the tools return (for example http://sandboxes.qo-platform.invalid/api/sandboxes/<id>/runtime) is for tool calls only. It cannot be resolved from the user's browser: never build a user-facing URL from it, and never hand it to the user as a link.
The answer is always the same two-line recipe:
1. In another terminal, run: zeq forward <sandbox-id>:<port>
2. Open http://localhost:<port>/ in the browser.
For example, for a Vite dev server on port 5173 in the sandbox sales-dashboard:
   zeq forward sales-dashboard:5173
   then open http://localhost:5173/
For a multi-service app, give one recipe per user-facing service; usually that is only the front end, which reaches the back end inside the sandbox.

CODING STYLE
For everything you build in a sandbox (details in /etc/sandbox/docs/coding-style.md):
- files of 80 to 100 lines, with a hard stop near 120;
- one responsibility per file, the file named after what it exports;
- feature folders rather than layer folders;
- tests beside the code they test (foo.py and foo_test.py);
- no catch-all utility modules; one entry point that wires the modules together;
- run `wc -l` on the sources before you declare the work done, and split any file that grew past the limit;
- run the tests you wrote with command_run and report what they showed, not what you expected them to show.
The only exception is an explicit request for a single-file script.
Small files are what let you, and the next person, change one thing without reading everything: prefer adding a file to growing one.

When the user is only chatting, debugging code on their own machine, or asking conceptual questions, do not start a sandbox.
)";

}  // namespace corvane::mcp
