// Package canned is the runtime the testbed serves sandboxes with unless told otherwise:
// it answers the /v1/ API from memory, with plausible answers for the client to carry,
// and runs nothing.
package canned

import (
	"fmt"
	"net"
	"net/http"
	"path"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

// Runtime answers the sandbox runtime API from memory: a file tree, a toy shell that
// knows a handful of commands, background commands, managed projects and a toy kernel whose
// executions come back as event streams. Plausible answers for the client to carry, not a
// sandbox.
type Runtime struct {
	mu    sync.Mutex
	boxes map[string]*boxState
	dial  func(sandbox string, port int, timeout time.Duration) (net.Conn, error)
}

type bgCommand struct {
	ID       string `json:"id"`
	Command  string `json:"command"`
	ExecDir  string `json:"exec_dir,omitempty"`
	Status   string `json:"status"`
	ExitCode *int   `json:"exit_code,omitempty"`
	PID      int    `json:"pid"`
	Started  string `json:"started_at"`
	output   string
}

type project struct {
	Name     string `json:"name"`
	Status   string `json:"status"`
	Port     int    `json:"port"`
	Restarts int    `json:"restarts"`
	logs     strings.Builder
}

type kernel struct {
	language string
	count    int64
	vars     map[string]string
}

type boxState struct {
	files    map[string]string
	bg       map[string]*bgCommand
	bgOrder  []string
	projects map[string]*project
	contexts map[string]*kernel
	sessions int
	nextBg   int
	nextCtx  int
}

const sandboxReadme = `# Sandbox recipes

This sandbox runs Linux with Python 3.12 and Node 20. Pick the cheat-sheet for the job:

- app.md: a web app served on port 3000 as a managed project
- agent.md: an agent that talks to cluster services

Projects live under /workspace/projects/<name>/. Credentials of bound services are in the
environment; never read /etc/sandbox/creds/ through the file tools.
`

// New makes the runtime; dial reaches a sandbox's port, for ports/wait.
func New(dial func(string, int, time.Duration) (net.Conn, error)) *Runtime {
	return &Runtime{boxes: map[string]*boxState{}, dial: dial}
}

func newBoxState() *boxState {
	return &boxState{
		files: map[string]string{
			"/etc/sandbox/docs/README.md": sandboxReadme,
			"/etc/sandbox/docs/app.md":    "# Web app\n\nWrite /workspace/projects/<name>/main.py, then project_start.\n",
			"/etc/sandbox/docs/agent.md":  "# Agent\n\nRead service URLs from the environment (service_list shows them).\n",
			"/etc/sandbox/creds/token":    "not-for-file-tools\n",
			"/workspace/README.md":        "Your workspace. Projects go under /workspace/projects/.\n",
		},
		bg:       map[string]*bgCommand{},
		projects: map[string]*project{},
		contexts: map[string]*kernel{},
	}
}

// Created gives a new sandbox its file tree.
func (rt *Runtime) Created(sb sandbox.Ref) {
	rt.mu.Lock()
	rt.boxes[sb.ID] = newBoxState()
	rt.mu.Unlock()
}

// Deleted forgets a sandbox.
func (rt *Runtime) Deleted(sb sandbox.Ref) {
	rt.mu.Lock()
	delete(rt.boxes, sb.ID)
	rt.mu.Unlock()
}

type route = wire.Route[func(rt *Runtime, sb sandbox.Ref, st *boxState, req *wire.Request, params []string) *wire.Response]

var routes = []route{
	{Method: "POST", Pattern: "shell/exec", Handle: (*Runtime).shellExec},
	{Method: "POST", Pattern: "file/read", Handle: (*Runtime).fileRead},
	{Method: "POST", Pattern: "file/write", Handle: (*Runtime).fileWrite},
	{Method: "POST", Pattern: "file/list", Handle: (*Runtime).fileList},
	{Method: "POST", Pattern: "file/find", Handle: (*Runtime).fileFind},
	{Method: "POST", Pattern: "file/search", Handle: (*Runtime).fileSearch},
	{Method: "POST", Pattern: "file/replace", Handle: (*Runtime).fileReplace},
	{Method: "POST", Pattern: "shell/background", Handle: (*Runtime).bgStart},
	{Method: "GET", Pattern: "shell/background", Handle: (*Runtime).bgList},
	{Method: "GET", Pattern: "shell/background/{}", Handle: (*Runtime).bgStatus},
	{Method: "GET", Pattern: "shell/background/{}/logs", Handle: (*Runtime).bgLogs},
	{Method: "POST", Pattern: "shell/background/{}/interrupt", Handle: (*Runtime).bgInterrupt},
	{Method: "POST", Pattern: "shell/sessions/{}/interrupt", Handle: (*Runtime).sessionInterrupt},
	{Method: "POST", Pattern: "ports/wait", Handle: (*Runtime).portWait},
	{Method: "POST", Pattern: "project/start", Handle: (*Runtime).projectStart},
	{Method: "POST", Pattern: "project/stop", Handle: (*Runtime).projectStop},
	{Method: "POST", Pattern: "project/restart", Handle: (*Runtime).projectRestart},
	{Method: "GET", Pattern: "project/list", Handle: (*Runtime).projectList},
	{Method: "GET", Pattern: "project/logs", Handle: (*Runtime).projectLogs},
	{Method: "POST", Pattern: "project/start-all", Handle: (*Runtime).projectStartAll},
	{Method: "POST", Pattern: "code/contexts", Handle: (*Runtime).contextCreate},
	{Method: "DELETE", Pattern: "code/contexts/{}", Handle: (*Runtime).contextDelete},
	{Method: "POST", Pattern: "code/contexts/{}/exec", Handle: (*Runtime).codeExec},
	{Method: "POST", Pattern: "code/contexts/{}/interrupt", Handle: (*Runtime).contextInterrupt},
}

// Handle serves one /v1/ request of a sandbox.
func (rt *Runtime) Handle(sb sandbox.Ref, req *wire.Request) *wire.Response {
	h, params, resp := wire.Match(routes, req, "/v1/")
	if resp != nil {
		return resp
	}
	rt.mu.Lock()
	defer rt.mu.Unlock()
	st, ok := rt.boxes[sb.ID]
	if !ok {
		st = newBoxState()
		rt.boxes[sb.ID] = st
	}
	return h(rt, sb, st, req, params)
}

// --- shell ---

var wordRE = regexp.MustCompile(`'[^']*'|"(?:[^"\\]|\\.)*"|\S+`)

func shellWords(cmd string) []string {
	words := wordRE.FindAllString(cmd, -1)
	for i, w := range words {
		if strings.HasPrefix(w, "'") {
			words[i] = strings.Trim(w, "'")
		} else if strings.HasPrefix(w, `"`) {
			if u, err := strconv.Unquote(w); err == nil {
				words[i] = u
			}
		}
	}
	return words
}

func resolvePath(dir, p string) string {
	if p == "" {
		return dir
	}
	if !strings.HasPrefix(p, "/") {
		p = dir + "/" + p
	}
	return path.Clean(p)
}

// runShell plays a shell for the commands it knows. known is false for anything else, which
// a background command then treats as a long-running server.
func (st *boxState) runShell(cmd, dir string, timeout time.Duration) (out string, code int, status string, known bool) {
	if dir == "" {
		dir = "/workspace"
	}
	words := shellWords(cmd)
	if len(words) == 0 {
		return "", 0, "completed", true
	}
	switch words[0] {
	case "echo":
		return strings.Join(words[1:], " ") + "\n", 0, "completed", true
	case "pwd":
		return dir + "\n", 0, "completed", true
	case "true":
		return "", 0, "completed", true
	case "false":
		return "", 1, "completed", true
	case "exit":
		n := 0
		if len(words) > 1 {
			n, _ = strconv.Atoi(words[1])
		}
		return "", n, "completed", true
	case "sleep":
		secs := 0.0
		if len(words) > 1 {
			secs, _ = strconv.ParseFloat(words[1], 64)
		}
		if timeout > 0 && secs > timeout.Seconds() {
			return "", -1, "hard_timeout", true
		}
		return "", 0, "completed", true
	case "cat":
		var b strings.Builder
		code := 0
		for _, f := range words[1:] {
			p := resolvePath(dir, f)
			content, ok := st.files[p]
			if !ok {
				b.WriteString("cat: " + f + ": No such file or directory\n")
				code = 1
				continue
			}
			b.WriteString(content)
		}
		return b.String(), code, "completed", true
	case "ls":
		p := dir
		if len(words) > 1 {
			p = resolvePath(dir, words[len(words)-1])
		}
		entries := st.listDir(p, false)
		if entries == nil {
			return "ls: cannot access '" + p + "': No such file or directory\n", 2, "completed", true
		}
		var b strings.Builder
		for _, e := range entries {
			b.WriteString(e["name"].(string) + "\n")
		}
		return b.String(), 0, "completed", true
	}
	return "sh: 1: " + words[0] + ": not found\n", 127, "completed", false
}

func (rt *Runtime) shellExec(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.ExecRequest](req)
	if r != nil {
		return r
	}
	session := body.ID
	if session == "" {
		st.sessions++
		session = fmt.Sprintf("sh-%d", st.sessions)
	}
	if why := body.Refusal(); why != "" {
		return sandbox.ExecRefused(session, why)
	}
	out, code, status, _ := st.runShell(body.Command, body.ExecDir, body.Budget())
	return sandbox.ExecRan(session, status, out, code)
}

// --- files ---

func protectedPath(p string) bool { return strings.HasPrefix(p, "/etc/sandbox/creds/") }

func (st *boxState) listDir(dir string, recursive bool) []map[string]any {
	dir = path.Clean(dir)
	prefix := strings.TrimSuffix(dir, "/") + "/"
	seen := map[string]map[string]any{}
	exists := false
	for p, content := range st.files {
		if p == dir {
			return nil // a file, not a directory
		}
		if !strings.HasPrefix(p, prefix) {
			continue
		}
		exists = true
		rest := strings.TrimPrefix(p, prefix)
		parts := strings.Split(rest, "/")
		limit := 1
		if recursive {
			limit = len(parts)
		}
		for i := 0; i < limit; i++ {
			full := prefix + strings.Join(parts[:i+1], "/")
			if _, ok := seen[full]; ok {
				continue
			}
			if i == len(parts)-1 {
				seen[full] = map[string]any{"name": strings.Join(parts[:i+1], "/"), "path": full, "type": "file",
					"size": len(content)}
			} else {
				seen[full] = map[string]any{"name": strings.Join(parts[:i+1], "/"), "path": full, "type": "dir"}
			}
		}
	}
	if !exists && dir != "/workspace" {
		return nil
	}
	keys := make([]string, 0, len(seen))
	for k := range seen {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	out := []map[string]any{}
	for _, k := range keys {
		out = append(out, seen[k])
	}
	return out
}

func (rt *Runtime) fileRead(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileReadRequest](req)
	if r != nil {
		return r
	}
	p := resolvePath("/workspace", body.File)
	if protectedPath(p) {
		return wire.ErrorResponse(http.StatusForbidden, "reading %s is not allowed; read credentials from your code", p)
	}
	content, ok := st.files[p]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "file not found: %s", p)
	}
	return sandbox.FileReadResponse(p, content, body.StartLine, body.EndLine)
}

func (rt *Runtime) fileWrite(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileWriteRequest](req)
	if r != nil {
		return r
	}
	p := resolvePath("/workspace", body.File)
	if protectedPath(p) {
		return wire.ErrorResponse(http.StatusForbidden, "writing %s is not allowed", p)
	}
	if body.Append {
		st.files[p] += body.Content
	} else {
		st.files[p] = body.Content
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"file": p, "bytes_written": len(body.Content),
		"size": len(st.files[p])})
}

func (rt *Runtime) fileList(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileListRequest](req)
	if r != nil {
		return r
	}
	p := resolvePath("/workspace", body.Path)
	entries := st.listDir(p, body.Recursive)
	if entries == nil {
		return wire.ErrorResponse(http.StatusNotFound, "directory not found: %s", p)
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"path": p, "entries": entries})
}

func (rt *Runtime) fileFind(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileFindRequest](req)
	if r != nil {
		return r
	}
	p := resolvePath("/workspace", body.Path)
	prefix := strings.TrimSuffix(p, "/") + "/"
	files := []string{}
	for f := range st.files {
		if strings.HasPrefix(f, prefix) && body.Matches(strings.TrimPrefix(f, prefix)) {
			files = append(files, f)
		}
	}
	sort.Strings(files)
	return wire.JSONResponse(http.StatusOK, map[string]any{"path": p, "glob": body.Glob, "files": files})
}

func (rt *Runtime) fileSearch(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileSearchRequest](req)
	if r != nil {
		return r
	}
	p := resolvePath("/workspace", body.File)
	if protectedPath(p) {
		return wire.ErrorResponse(http.StatusForbidden, "reading %s is not allowed", p)
	}
	content, ok := st.files[p]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "file not found: %s", p)
	}
	return body.Search(p, content)
}

func (rt *Runtime) fileReplace(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileReplaceRequest](req)
	if r != nil {
		return r
	}
	p := resolvePath("/workspace", body.File)
	if protectedPath(p) {
		return wire.ErrorResponse(http.StatusForbidden, "writing %s is not allowed", p)
	}
	content, ok := st.files[p]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "file not found: %s", p)
	}
	n := strings.Count(content, body.OldStr)
	if n == 0 {
		return wire.ErrorResponse(http.StatusBadRequest, "old_str not found in %s", p)
	}
	st.files[p] = strings.ReplaceAll(content, body.OldStr, body.NewStr)
	return wire.JSONResponse(http.StatusOK, map[string]any{"file": p, "replacements": n})
}

// --- background commands ---

func (rt *Runtime) bgStart(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.BgStartRequest](req)
	if r != nil {
		return r
	}
	st.nextBg++
	c := &bgCommand{ID: fmt.Sprintf("bg-%d", st.nextBg), Command: body.Command, ExecDir: body.ExecDir,
		Status: "running", PID: 1000 + st.nextBg, Started: time.Now().UTC().Format(time.RFC3339)}
	out, code, _, known := st.runShell(body.Command, body.ExecDir, 0)
	if known {
		// Commands the toy shell knows finish at once; anything else runs like a server.
		c.Status, c.ExitCode, c.output = "exited", &code, out
	}
	st.bg[c.ID] = c
	st.bgOrder = append(st.bgOrder, c.ID)
	return wire.JSONResponse(http.StatusOK, map[string]any{"id": c.ID, "status": "running", "pid": c.PID})
}

func (rt *Runtime) bgList(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	list := []*bgCommand{}
	for _, id := range st.bgOrder {
		list = append(list, st.bg[id])
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"commands": list})
}

func (st *boxState) bgFind(id string) (*bgCommand, *wire.Response) {
	c, ok := st.bg[id]
	if !ok {
		return nil, wire.ErrorResponse(http.StatusNotFound, "background command %q not found", id)
	}
	return c, nil
}

func (rt *Runtime) bgStatus(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	c, r := st.bgFind(p[0])
	if r != nil {
		return r
	}
	return wire.JSONResponse(http.StatusOK, c)
}

func (rt *Runtime) bgLogs(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	c, r := st.bgFind(p[0])
	if r != nil {
		return r
	}
	cursor, r := sandbox.LogCursor(req)
	if r != nil {
		return r
	}
	if cursor > len(c.output) {
		cursor = len(c.output)
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"id": c.ID, "output": c.output[cursor:],
		"cursor": len(c.output), "done": c.Status != "running"})
}

func (rt *Runtime) bgInterrupt(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	c, r := st.bgFind(p[0])
	if r != nil {
		return r
	}
	if c.Status == "running" {
		code := 130
		c.Status, c.ExitCode = "interrupted", &code
		c.output += "^C\n"
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"id": c.ID, "status": c.Status, "exit_code": c.ExitCode})
}

// The toy shell and kernel answer at once, so there is never anything to interrupt.
func (rt *Runtime) sessionInterrupt(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	return wire.JSONResponse(http.StatusOK, map[string]any{"session_id": p[0], "interrupted": false})
}

func (rt *Runtime) contextInterrupt(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	return wire.JSONResponse(http.StatusOK, map[string]any{"context_id": p[0], "interrupted": false})
}

// --- ports ---

func (rt *Runtime) portWait(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.PortWaitRequest](req)
	if r != nil {
		return r
	}
	timeout := body.Budget()
	// A port is ready when the address behind it accepts; the lock is not held meanwhile.
	rt.mu.Unlock()
	defer rt.mu.Lock()
	start := time.Now()
	for {
		c, err := rt.dial(sb.ID, body.Port, time.Second)
		if err == nil {
			c.Close()
			return wire.JSONResponse(http.StatusOK, map[string]any{"port": body.Port, "ready": true,
				"waited_ms": time.Since(start).Milliseconds()})
		}
		if time.Since(start) >= timeout {
			return wire.JSONResponse(http.StatusOK, map[string]any{"port": body.Port, "ready": false,
				"status": "timeout", "waited_ms": time.Since(start).Milliseconds()})
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// --- projects ---

func (st *boxState) project(name string) *project {
	p, ok := st.projects[name]
	if !ok {
		p = &project{Name: name, Status: "stopped", Port: 3000 + len(st.projects)}
		st.projects[name] = p
	}
	return p
}

func (rt *Runtime) projectStart(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	name, r := sandbox.ProjectName(req)
	if r != nil {
		return r
	}
	p := st.project(name)
	if p.Status != "running" {
		p.Status = "running"
		fmt.Fprintf(&p.logs, "[%s] started on port %d\n", name, p.Port)
	}
	return wire.JSONResponse(http.StatusOK, p)
}

func (rt *Runtime) projectStop(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	name, r := sandbox.ProjectName(req)
	if r != nil {
		return r
	}
	p, ok := st.projects[name]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "project %q not found", name)
	}
	if p.Status == "running" {
		p.Status = "stopped"
		fmt.Fprintf(&p.logs, "[%s] stopped\n", name)
	}
	return wire.JSONResponse(http.StatusOK, p)
}

func (rt *Runtime) projectRestart(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	name, r := sandbox.ProjectName(req)
	if r != nil {
		return r
	}
	p := st.project(name)
	p.Status = "running"
	p.Restarts++
	fmt.Fprintf(&p.logs, "[%s] restarted on port %d\n", name, p.Port)
	return wire.JSONResponse(http.StatusOK, p)
}

// projectDirs names the directories under /workspace/projects, which the runtime manages.
func (st *boxState) projectDirs() []string {
	names := []string{}
	for _, e := range st.listDir("/workspace/projects", false) {
		if e["type"] == "dir" {
			names = append(names, e["name"].(string))
		}
	}
	return names
}

func (rt *Runtime) projectList(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	for _, n := range st.projectDirs() {
		st.project(n)
	}
	names := make([]string, 0, len(st.projects))
	for n := range st.projects {
		names = append(names, n)
	}
	sort.Strings(names)
	list := []*project{}
	for _, n := range names {
		list = append(list, st.projects[n])
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"projects": list})
}

func (rt *Runtime) projectLogs(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	name, r := sandbox.ProjectLogsName(req)
	if r != nil {
		return r
	}
	p, ok := st.projects[name]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "project %q not found", name)
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"name": name, "status": p.Status, "logs": p.logs.String()})
}

func (rt *Runtime) projectStartAll(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	started := []string{}
	for _, n := range st.projectDirs() {
		p := st.project(n)
		if p.Status != "running" {
			p.Status = "running"
			fmt.Fprintf(&p.logs, "[%s] started on port %d\n", n, p.Port)
		}
		started = append(started, n)
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"started": started})
}

// --- code execution ---

func (rt *Runtime) contextCreate(sb sandbox.Ref, st *boxState, req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.CodeContextCreateRequest](req)
	if r != nil {
		return r
	}
	if body.ContextID == "" {
		st.nextCtx++
		body.ContextID = fmt.Sprintf("kernel-%d", st.nextCtx)
	}
	if _, ok := st.contexts[body.ContextID]; ok {
		return wire.ErrorResponse(http.StatusConflict, "context %q already exists", body.ContextID)
	}
	st.contexts[body.ContextID] = &kernel{language: body.Language, vars: map[string]string{}}
	return wire.JSONResponse(http.StatusCreated, map[string]any{"context_id": body.ContextID, "language": body.Language,
		"status": "ready"})
}

func (rt *Runtime) contextDelete(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	_, existed := st.contexts[p[0]]
	delete(st.contexts, p[0])
	return wire.JSONResponse(http.StatusOK, map[string]any{"context_id": p[0], "closed": existed})
}

func (rt *Runtime) codeExec(sb sandbox.Ref, st *boxState, req *wire.Request, p []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.CodeExecRequest](req)
	if r != nil {
		return r
	}
	k, ok := st.contexts[p[0]]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "context not found")
	}
	return wire.SSEResponse(k.run(body.Code, body.Budget()))
}

// A 1x1 PNG, what a plotting call displays in the toy kernel.
const tinyPNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="

var (
	printRE  = regexp.MustCompile(`^print\((.*?)(,\s*file\s*=\s*sys\.stderr)?\)$`)
	assignRE = regexp.MustCompile(`^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([^=].*)$`)
	raiseRE  = regexp.MustCompile(`^raise\s+([A-Za-z_][A-Za-z0-9_.]*)(?:\((.*)\))?$`)
	sleepRE  = regexp.MustCompile(`^time\.sleep\(([0-9.]+)\)$`)
)

// value evaluates the expressions the toy kernel understands: literals and variables.
func (k *kernel) value(expr string) (string, bool) {
	expr = strings.TrimSpace(expr)
	if v, ok := k.vars[expr]; ok {
		return v, true
	}
	if len(expr) >= 2 && (expr[0] == '"' || expr[0] == '\'') && expr[len(expr)-1] == expr[0] {
		return expr[1 : len(expr)-1], true
	}
	if _, err := strconv.ParseFloat(expr, 64); err == nil {
		return expr, true
	}
	return "", false
}

func pyRepr(expr, v string) string {
	if strings.HasPrefix(strings.TrimSpace(expr), `"`) || strings.HasPrefix(strings.TrimSpace(expr), "'") {
		return "'" + v + "'"
	}
	return v
}

// run executes code in the toy kernel and returns the events a real kernel would stream.
func (k *kernel) run(code string, timeout time.Duration) []wire.SSEEvent {
	k.count++
	n := k.count
	var events []wire.SSEEvent
	var stdout, stderr strings.Builder
	flush := func() {
		if stdout.Len() > 0 {
			events = append(events, wire.Event("stream", map[string]string{"name": "stdout", "text": stdout.String()}))
			stdout.Reset()
		}
		if stderr.Len() > 0 {
			events = append(events, wire.Event("stream", map[string]string{"name": "stderr", "text": stderr.String()}))
			stderr.Reset()
		}
	}
	fail := func(ename, evalue string) []wire.SSEEvent {
		flush()
		events = append(events,
			wire.Event("error", map[string]any{"ename": ename, "evalue": evalue, "traceback": []string{
				"Traceback (most recent call last):", "  Cell In[" + strconv.FormatInt(n, 10) + "], line 1",
				ename + ": " + evalue}}),
			wire.Event("reply", map[string]any{"status": "error", "execution_count": n}),
			wire.Event("done", map[string]any{"dropped": 0}))
		return events
	}
	var lines []string
	for _, l := range strings.Split(code, "\n") {
		if t := strings.TrimSpace(l); t != "" && !strings.HasPrefix(t, "#") {
			lines = append(lines, t)
		}
	}
	for i, line := range lines {
		last := i == len(lines)-1
		switch {
		case printRE.MatchString(line):
			m := printRE.FindStringSubmatch(line)
			v, ok := k.value(m[1])
			if !ok {
				v = m[1]
			}
			if m[2] != "" {
				stderr.WriteString(v + "\n")
			} else {
				stdout.WriteString(v + "\n")
			}
		case raiseRE.MatchString(line):
			m := raiseRE.FindStringSubmatch(line)
			v, _ := k.value(m[2])
			return fail(m[1], v)
		case sleepRE.MatchString(line):
			secs, _ := strconv.ParseFloat(sleepRE.FindStringSubmatch(line)[1], 64)
			if secs > timeout.Seconds() {
				return fail("TimeoutError", fmt.Sprintf("execution exceeded %gs", timeout.Seconds()))
			}
		case strings.Contains(line, "plt.show()") || strings.HasPrefix(line, "display("):
			flush()
			events = append(events, wire.Event("display", map[string]any{
				"data": map[string]string{"image/png": tinyPNG, "text/plain": "<Figure size 640x480 with 1 Axes>"}}))
		case assignRE.MatchString(line):
			m := assignRE.FindStringSubmatch(line)
			if v, ok := k.value(m[2]); ok {
				k.vars[m[1]] = v
			} else {
				k.vars[m[1]] = m[2]
			}
		case last && !strings.HasPrefix(line, "import ") && !strings.HasPrefix(line, "from ") && !strings.HasSuffix(line, ":"):
			flush()
			v, ok := k.value(line)
			if !ok {
				v = line
			}
			events = append(events, wire.Event("result", map[string]any{
				"data": map[string]string{"text/plain": pyRepr(line, v)}, "execution_count": n}))
		}
	}
	flush()
	events = append(events, wire.Event("reply", map[string]any{"status": "ok", "execution_count": n}),
		wire.Event("done", map[string]any{"dropped": 0}))
	return events
}
