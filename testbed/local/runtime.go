// Package local is the runtime of the local platform: sandboxes that really execute on
// this machine. Each sandbox is a directory under a root; its workspace directory is what
// the sandbox sees as /workspace. Processes run under bubblewrap when it works here (the
// workspace is then the only writable host directory and the network is loopback only),
// or directly when it does not. It serves the same /v1/ API as the canned runtime; the
// demo runs corvane against it.
package local

import (
	"crypto/rand"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

// Options configure the local runtime.
type Options struct {
	Root      string    // directory holding one directory per sandbox
	Isolation string    // "auto" (bwrap when it works), "bwrap" (required) or "none"
	Log       io.Writer // where the isolation notice goes; nil: stderr
}

// IsolationEnv names the variable that picks the isolation where no flag does. Machines that
// refuse user namespaces run sandboxes unisolated; setting it to "none" runs that path on any
// machine, which is how CI keeps it tested.
const IsolationEnv = "CORVANE_LOCAL_ISOLATION"

// DefaultIsolation is the isolation IsolationEnv asks for, "auto" when it is unset.
func DefaultIsolation() string {
	if v := os.Getenv(IsolationEnv); v != "" {
		return v
	}
	return "auto"
}

// Runtime runs sandboxes as workspace directories on this machine.
type Runtime struct {
	root     string
	isolated bool
	mu       sync.Mutex
	boxes    map[string]*localBox
	byName   map[string]*localBox // sandbox id and first host label, for CONNECT targets
}

// New prepares the root and settles the isolation, saying on opts.Log when
// sandboxes run without it.
func New(opts Options) (*Runtime, error) {
	if opts.Root == "" {
		return nil, fmt.Errorf("local runtime: root directory is required")
	}
	root, err := filepath.Abs(opts.Root)
	if err != nil {
		return nil, err
	}
	if err := os.MkdirAll(root, 0o700); err != nil {
		return nil, fmt.Errorf("local runtime: %w", err)
	}
	log := opts.Log
	if log == nil {
		log = os.Stderr
	}
	rt := &Runtime{root: root, boxes: map[string]*localBox{}, byName: map[string]*localBox{}}
	switch opts.Isolation {
	case "none":
		fmt.Fprintf(log, "corvane-testbed: local runtime WITHOUT isolation (-isolation none): sandbox processes run as this user on this machine\n")
	case "", "auto", "bwrap":
		if err := probeBwrap(); err != nil {
			if opts.Isolation == "bwrap" {
				return nil, fmt.Errorf("local runtime: %w", err)
			}
			fmt.Fprintf(log, "corvane-testbed: local runtime WITHOUT isolation (%v): sandbox processes run as this user on this machine, with its network\n", err)
		} else {
			rt.isolated = true
			fmt.Fprintf(log, "corvane-testbed: local runtime isolates sandboxes with bubblewrap (workspace writable, network loopback only)\n")
		}
	default:
		return nil, fmt.Errorf("local runtime: unknown isolation %q (auto | bwrap | none)", opts.Isolation)
	}
	return rt, nil
}

// Isolated reports whether sandboxes run under bubblewrap.
func (rt *Runtime) Isolated() bool { return rt.isolated }

// Root is the directory holding the sandboxes.
func (rt *Runtime) Root() string { return rt.root }

// dirName turns a sandbox id into a directory name that stays one plain path element: the
// id itself when it is plain, otherwise a digest of it.
func dirName(id string) string {
	ok := id != "" && id != "." && id != ".." && len(id) <= 64
	for _, r := range id {
		if !(r >= 'a' && r <= 'z' || r >= 'A' && r <= 'Z' || r >= '0' && r <= '9' || r == '-' || r == '_' || r == '.') {
			ok = false
		}
	}
	if ok {
		return id
	}
	sum := sha256.Sum256([]byte(id))
	return "x-" + hex.EncodeToString(sum[:16])
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func (rt *Runtime) box(sb sandbox.Ref) (*localBox, error) {
	rt.mu.Lock()
	defer rt.mu.Unlock()
	if b, ok := rt.boxes[sb.ID]; ok {
		return b, nil
	}
	dir := filepath.Join(rt.root, dirName(sb.ID))
	ws := filepath.Join(dir, "workspace")
	// The sandbox's directory holds its agent's socket: for this user only.
	if err := os.MkdirAll(dir, 0o700); err != nil {
		return nil, fmt.Errorf("create sandbox directory: %w", err)
	}
	if err := os.MkdirAll(filepath.Join(ws, "projects"), 0o755); err != nil {
		return nil, fmt.Errorf("create workspace: %w", err)
	}
	b := &localBox{rt: rt, ref: sb, dir: dir, ws: ws, env: map[string]string{},
		sessions: map[string]*shellSession{}, sessionDirs: map[string]string{}, bg: map[string]*bgProc{},
		projects: map[string]*managedProject{}, kernels: map[string]*kernelProc{}}
	rt.boxes[sb.ID] = b
	rt.byName[sb.ID] = b
	if label, _, ok := strings.Cut(sb.Host, "."); ok && label != "" {
		if _, taken := rt.byName[label]; !taken {
			rt.byName[label] = b
		}
	}
	return b, nil
}

// Created makes the sandbox's workspace.
func (rt *Runtime) Created(sb sandbox.Ref) {
	if _, err := rt.box(sb); err != nil {
		fmt.Fprintf(os.Stderr, "corvane-testbed: sandbox %s: %v\n", sb.ID, err)
	}
}

// Deleted stops every process of the sandbox and removes its directory.
func (rt *Runtime) Deleted(sb sandbox.Ref) {
	rt.mu.Lock()
	b, ok := rt.boxes[sb.ID]
	delete(rt.boxes, sb.ID)
	for name, x := range rt.byName {
		if x == b {
			delete(rt.byName, name)
		}
	}
	rt.mu.Unlock()
	if ok {
		b.shutdown()
		os.RemoveAll(b.dir)
	}
}

// Close stops every sandbox's processes, keeping their workspaces.
func (rt *Runtime) Close() {
	rt.mu.Lock()
	boxes := rt.boxes
	rt.boxes, rt.byName = map[string]*localBox{}, map[string]*localBox{}
	rt.mu.Unlock()
	for _, b := range boxes {
		b.shutdown()
	}
}

// SetEnv takes variables staged by the provisioner (secrets, bindings) for new shells,
// background commands, projects and kernels of the sandbox.
func (rt *Runtime) SetEnv(sb sandbox.Ref, vars map[string]string) {
	b, err := rt.box(sb)
	if err != nil {
		return
	}
	b.mu.Lock()
	for k, v := range vars {
		b.env[k] = v
	}
	b.mu.Unlock()
}

// DialSandbox connects to a port a process of the sandbox listens on; the sandbox is named
// by its id or by the first label of its host.
func (rt *Runtime) DialSandbox(name string, port int, timeout time.Duration) (net.Conn, error) {
	rt.mu.Lock()
	b, ok := rt.byName[name]
	rt.mu.Unlock()
	if !ok {
		return nil, fmt.Errorf("no sandbox %q", name)
	}
	ex, err := b.executor()
	if err != nil {
		return nil, err
	}
	return ex.Dial(port, timeout)
}

type localBox struct {
	rt  *Runtime
	ref sandbox.Ref
	dir string // host directory of the sandbox
	ws  string // host directory seen as /workspace

	exOnce sync.Once
	ex     executor
	exErr  error

	mu          sync.Mutex
	env         map[string]string
	sessions    map[string]*shellSession
	sessionDirs map[string]string // last directory of sessions whose shell ended
	nextSession int
	bg          map[string]*bgProc
	bgOrder     []string
	nextBg      int
	projects    map[string]*managedProject
	kernels     map[string]*kernelProc
	nextCtx     int
	closed      bool
}

func (b *localBox) executor() (executor, error) {
	b.exOnce.Do(func() {
		if !b.rt.isolated {
			b.ex = hostExecutor{}
			return
		}
		b.ex, b.exErr = startAgent(b.ws, filepath.Join(b.dir, "agent.sock"))
	})
	return b.ex, b.exErr
}

func (b *localBox) shutdown() {
	b.mu.Lock()
	b.closed = true
	sessions := b.sessions
	b.sessions = map[string]*shellSession{}
	bgs := b.bg
	projects := b.projects
	kernels := b.kernels
	b.kernels = map[string]*kernelProc{}
	b.mu.Unlock()
	for _, s := range sessions {
		s.kill()
	}
	for _, c := range bgs {
		c.stop(0)
	}
	for _, p := range projects {
		p.stop(0)
	}
	for _, k := range kernels {
		k.close()
	}
	if b.ex != nil {
		b.ex.Close()
	}
}

// sandboxRoot is the workspace as processes see it.
func (b *localBox) sandboxRoot() string {
	if b.rt.isolated {
		return "/workspace"
	}
	return b.ws
}

// procEnv is the environment of a new process: the base, the provisioner's variables, then
// extra ones.
func (b *localBox) procEnv(extra map[string]string) []string {
	env := map[string]string{
		"PATH":             sandboxPath,
		"HOME":             b.sandboxRoot(),
		"WORKSPACE":        b.sandboxRoot(),
		"LANG":             "C.UTF-8",
		"TERM":             "dumb",
		"PYTHONUNBUFFERED": "1",
		"MPLBACKEND":       "Agg",
		"SANDBOX_ID":       b.ref.ID,
	}
	if !b.rt.isolated {
		// Without a private /tmp, keep tools' caches inside the sandbox.
		env["TMPDIR"] = filepath.Join(b.dir, "tmp")
		os.MkdirAll(env["TMPDIR"], 0o700)
		env["MPLCONFIGDIR"] = filepath.Join(b.dir, "tmp", "matplotlib")
	} else {
		env["MPLCONFIGDIR"] = "/tmp/matplotlib"
	}
	b.mu.Lock()
	for k, v := range b.env {
		env[k] = v
	}
	b.mu.Unlock()
	for k, v := range extra {
		env[k] = v
	}
	keys := make([]string, 0, len(env))
	for k := range env {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	out := make([]string, 0, len(keys))
	for _, k := range keys {
		out = append(out, k+"="+env[k])
	}
	return out
}

// cleanSandboxPath makes p absolute (relative paths are under /workspace) and clean.
func cleanSandboxPath(p string) string {
	if !strings.HasPrefix(p, "/") {
		p = "/workspace/" + p
	}
	return path.Clean(p)
}

func underWorkspace(p string) bool { return p == "/workspace" || strings.HasPrefix(p, "/workspace/") }

// hostPath maps a sandbox path to the host, refusing anything that leaves the workspace,
// through ".." or through symbolic links (followed the way the sandbox would, so a link to
// /workspace/x is fine and a link to /etc is not).
func (b *localBox) hostPath(p string) (string, *wire.Response) {
	if p == "" {
		return "", wire.ErrorResponse(http.StatusBadRequest, "path is required")
	}
	if strings.ContainsRune(p, 0) {
		return "", wire.ErrorResponse(http.StatusBadRequest, "path contains a NUL byte")
	}
	p = cleanSandboxPath(p)
	if !b.rt.isolated && (p == b.ws || strings.HasPrefix(p, b.ws+"/")) {
		// Without isolation processes see the real directory; accept it too.
		p = "/workspace" + strings.TrimPrefix(p, b.ws)
	}
	if !underWorkspace(p) {
		return "", wire.ErrorResponse(http.StatusForbidden, "path %s is outside the workspace (/workspace)", p)
	}
	rest := strings.Split(strings.TrimPrefix(strings.TrimPrefix(p, "/workspace"), "/"), "/")
	cur := "/workspace"
	for hops := 0; len(rest) > 0; {
		name := rest[0]
		rest = rest[1:]
		if name == "" || name == "." {
			continue
		}
		if name == ".." {
			cur = path.Dir(cur)
			if !underWorkspace(cur) {
				return "", wire.ErrorResponse(http.StatusForbidden, "path %s leaves the workspace", p)
			}
			continue
		}
		next := path.Join(cur, name)
		host := b.ws + strings.TrimPrefix(next, "/workspace")
		fi, err := os.Lstat(host)
		if err != nil || fi.Mode()&os.ModeSymlink == 0 {
			cur = next
			continue
		}
		if hops++; hops > 40 {
			return "", wire.ErrorResponse(http.StatusBadRequest, "too many symbolic links in %s", p)
		}
		target, err := os.Readlink(host)
		if err != nil {
			return "", wire.ErrorResponse(http.StatusInternalServerError, "read link %s: %v", next, err)
		}
		if !b.rt.isolated && (target == b.ws || strings.HasPrefix(target, b.ws+"/")) {
			target = "/workspace" + strings.TrimPrefix(target, b.ws)
		}
		if !strings.HasPrefix(target, "/") {
			target = path.Join(cur, target)
		}
		target = path.Clean(target)
		if !underWorkspace(target) {
			return "", wire.ErrorResponse(http.StatusForbidden, "path %s leads outside the workspace through a symbolic link", p)
		}
		rest = append(strings.Split(strings.TrimPrefix(strings.TrimPrefix(target, "/workspace"), "/"), "/"), rest...)
		cur = "/workspace"
	}
	return b.ws + strings.TrimPrefix(cur, "/workspace"), nil
}

// sandboxPathOf maps a host path inside the workspace back to the sandbox's view.
func (b *localBox) sandboxPathOf(host string) string {
	return "/workspace" + filepath.ToSlash(strings.TrimPrefix(host, b.ws))
}

// procDir maps a working directory given by the client to what a process sees, checking
// that it exists. Empty means /workspace.
func (b *localBox) procDir(dir string) (string, *wire.Response) {
	if dir == "" {
		dir = "/workspace"
	}
	dir = cleanSandboxPath(dir)
	if b.rt.isolated && !underWorkspace(dir) {
		// Inside bwrap the rest of the system is there read-only; let it be a working dir.
		return dir, nil
	}
	host, r := b.hostPath(dir)
	if r != nil {
		return "", r
	}
	if fi, err := os.Stat(host); err != nil || !fi.IsDir() {
		return "", wire.ErrorResponse(http.StatusBadRequest, "directory %s does not exist", dir)
	}
	if b.rt.isolated {
		return dir, nil
	}
	return host, nil
}

type route = wire.Route[func(b *localBox, req *wire.Request, params []string) *wire.Response]

var routes = []route{
	{Method: "POST", Pattern: "shell/exec", Handle: (*localBox).shellExec},
	{Method: "POST", Pattern: "shell/sessions/{}/interrupt", Handle: (*localBox).sessionInterrupt},
	{Method: "POST", Pattern: "file/read", Handle: (*localBox).fileRead},
	{Method: "POST", Pattern: "file/write", Handle: (*localBox).fileWrite},
	{Method: "POST", Pattern: "file/list", Handle: (*localBox).fileList},
	{Method: "POST", Pattern: "file/find", Handle: (*localBox).fileFind},
	{Method: "POST", Pattern: "file/search", Handle: (*localBox).fileSearch},
	{Method: "POST", Pattern: "file/replace", Handle: (*localBox).fileReplace},
	{Method: "POST", Pattern: "shell/background", Handle: (*localBox).bgStart},
	{Method: "GET", Pattern: "shell/background", Handle: (*localBox).bgList},
	{Method: "GET", Pattern: "shell/background/{}", Handle: (*localBox).bgStatus},
	{Method: "GET", Pattern: "shell/background/{}/logs", Handle: (*localBox).bgLogs},
	{Method: "POST", Pattern: "shell/background/{}/interrupt", Handle: (*localBox).bgInterrupt},
	{Method: "POST", Pattern: "ports/wait", Handle: (*localBox).portWait},
	{Method: "POST", Pattern: "project/start", Handle: (*localBox).projectStart},
	{Method: "POST", Pattern: "project/stop", Handle: (*localBox).projectStop},
	{Method: "POST", Pattern: "project/restart", Handle: (*localBox).projectRestart},
	{Method: "GET", Pattern: "project/list", Handle: (*localBox).projectList},
	{Method: "GET", Pattern: "project/logs", Handle: (*localBox).projectLogs},
	{Method: "POST", Pattern: "project/start-all", Handle: (*localBox).projectStartAll},
	{Method: "POST", Pattern: "code/contexts", Handle: (*localBox).contextCreate},
	{Method: "DELETE", Pattern: "code/contexts/{}", Handle: (*localBox).contextDelete},
	{Method: "POST", Pattern: "code/contexts/{}/exec", Handle: (*localBox).codeExec},
	{Method: "POST", Pattern: "code/contexts/{}/interrupt", Handle: (*localBox).contextInterrupt},
}

// Handle serves one /v1/ request of a sandbox.
func (rt *Runtime) Handle(sb sandbox.Ref, req *wire.Request) *wire.Response {
	h, params, resp := wire.Match(routes, req, "/v1/")
	if resp != nil {
		return resp
	}
	b, err := rt.box(sb)
	if err != nil {
		return wire.ErrorResponse(http.StatusInternalServerError, "sandbox %s: %v", sb.ID, err)
	}
	return h(b, req, params)
}

func randomHex(n int) string {
	buf := make([]byte, n)
	if _, err := rand.Read(buf); err != nil {
		return fmt.Sprintf("%x", time.Now().UnixNano())
	}
	return hex.EncodeToString(buf)
}
