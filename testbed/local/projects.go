package local

// Managed projects: /workspace/projects/<name>/.sandbox-project.json names an argv to run in
// that directory, with optional auto_restart, health_check, depends_on, env and env_file.

import (
	"bufio"
	"encoding/json"
	"fmt"
	"net/http"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"sync"
	"syscall"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

const projectManifest = ".sandbox-project.json"

type healthCheck struct {
	Port            int    `json:"port"`
	Path            string `json:"path"`
	IntervalSeconds int    `json:"interval_seconds"`
}

// UnmarshalJSON accepts an object, or a URL such as "http://localhost:8000/health".
func (h *healthCheck) UnmarshalJSON(data []byte) error {
	var s string
	if json.Unmarshal(data, &s) == nil {
		m := regexp.MustCompile(`^(?:https?://)?(?:localhost|127\.0\.0\.1)?:([0-9]+)(/.*)?$`).FindStringSubmatch(s)
		if m == nil {
			return fmt.Errorf("health_check %q is not http://localhost:<port>/<path>", s)
		}
		fmt.Sscan(m[1], &h.Port)
		h.Path = m[2]
		if h.Path == "" {
			h.Path = "/"
		}
		return nil
	}
	type plain healthCheck
	return json.Unmarshal(data, (*plain)(h))
}

type projectSpec struct {
	StartCommand []string          `json:"start_command"`
	AutoRestart  bool              `json:"auto_restart"`
	HealthCheck  *healthCheck      `json:"health_check"`
	DependsOn    []string          `json:"depends_on"`
	Env          map[string]string `json:"env"`
	EnvFile      string            `json:"env_file"`
}

var projectNameRE = regexp.MustCompile(`^[A-Za-z0-9][A-Za-z0-9._-]*$`)

type managedProject struct {
	mu        sync.Mutex
	name      string
	manifest  projectSpec
	status    string // stopped, starting, running, exited, failed, backoff
	pid       int
	pgid      int
	proc      sandboxProc
	started   time.Time
	restarts  int
	lastError string
	health    string
	logs      *lineRing
	done      chan struct{}
	stopping  bool
	gen       int
}

// lineRing keeps the last lines of a project's output.
type lineRing struct {
	mu    sync.Mutex
	lines []string
	max   int
}

func (r *lineRing) add(line string) {
	r.mu.Lock()
	r.lines = append(r.lines, line)
	if len(r.lines) > r.max {
		r.lines = append([]string{}, r.lines[len(r.lines)-r.max:]...)
	}
	r.mu.Unlock()
}

func (r *lineRing) text() (string, int) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if len(r.lines) == 0 {
		return "", 0
	}
	return strings.Join(r.lines, "\n") + "\n", len(r.lines)
}

func (b *localBox) loadSpec(name string) (projectSpec, *wire.Response) {
	var manifest projectSpec
	if !projectNameRE.MatchString(name) {
		return manifest, wire.ErrorResponse(http.StatusBadRequest, "invalid project name %q", name)
	}
	host, r := b.hostPath("/workspace/projects/" + name + "/" + projectManifest)
	if r != nil {
		return manifest, r
	}
	data, err := os.ReadFile(host)
	if err != nil {
		return manifest, wire.ErrorResponse(http.StatusNotFound, "project %q not found: write /workspace/projects/%s/%s first", name, name, projectManifest)
	}
	if err := json.Unmarshal(data, &manifest); err != nil {
		return manifest, wire.ErrorResponse(http.StatusBadRequest, "project %q: %s: %v", name, projectManifest, err)
	}
	if len(manifest.StartCommand) == 0 {
		return manifest, wire.ErrorResponse(http.StatusBadRequest, "project %q: start_command must be a non-empty argv array", name)
	}
	for _, d := range manifest.DependsOn {
		if !projectNameRE.MatchString(d) {
			return manifest, wire.ErrorResponse(http.StatusBadRequest, "project %q: invalid dependency %q", name, d)
		}
	}
	return manifest, nil
}

// startOrder lists name and its dependencies, dependencies first, refusing cycles.
func (b *localBox) startOrder(names []string) ([]string, map[string]projectSpec, *wire.Response) {
	specs := map[string]projectSpec{}
	state := map[string]int{} // 1 visiting, 2 done
	var order []string
	var visit func(n string, chain []string) *wire.Response
	visit = func(n string, chain []string) *wire.Response {
		switch state[n] {
		case 1:
			return wire.ErrorResponse(http.StatusBadRequest, "depends_on cycle: %s", strings.Join(append(chain, n), " -> "))
		case 2:
			return nil
		}
		state[n] = 1
		manifest, r := b.loadSpec(n)
		if r != nil {
			return r
		}
		specs[n] = manifest
		for _, d := range manifest.DependsOn {
			if r := visit(d, append(chain, n)); r != nil {
				return r
			}
		}
		state[n] = 2
		order = append(order, n)
		return nil
	}
	for _, n := range names {
		if r := visit(n, nil); r != nil {
			return nil, nil, r
		}
	}
	return order, specs, nil
}

func (b *localBox) project(name string) *managedProject {
	b.mu.Lock()
	defer b.mu.Unlock()
	p, ok := b.projects[name]
	if !ok {
		p = &managedProject{name: name, status: "stopped", logs: &lineRing{max: 500}}
		b.projects[name] = p
	}
	return p
}

func (p *managedProject) running() bool {
	return p.status == "running" || p.status == "starting" || p.status == "backoff"
}

// readEnvFile parses KEY=VALUE lines, skipping blanks and comments; quotes around a value
// are removed.
func readEnvFile(host string) (map[string]string, error) {
	f, err := os.Open(host)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	env := map[string]string{}
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		line := strings.TrimSpace(sc.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		line = strings.TrimPrefix(line, "export ")
		k, v, ok := strings.Cut(line, "=")
		k = strings.TrimSpace(k)
		if !ok || !sandbox.ValidEnvName(k) {
			continue
		}
		v = strings.TrimSpace(v)
		if len(v) >= 2 && (v[0] == '"' || v[0] == '\'') && v[len(v)-1] == v[0] {
			v = v[1 : len(v)-1]
		}
		env[k] = v
	}
	return env, sc.Err()
}

// launch starts one run of the project's command. Called with p.mu held.
func (b *localBox) launch(p *managedProject) error {
	ex, err := b.executor()
	if err != nil {
		return err
	}
	dir, r := b.procDir("/workspace/projects/" + p.name)
	if r != nil {
		return fmt.Errorf("project directory: %s", string(r.Body))
	}
	env := map[string]string{}
	if p.manifest.EnvFile != "" {
		f := p.manifest.EnvFile
		if !strings.HasPrefix(f, "/") {
			f = "/workspace/projects/" + p.name + "/" + f
		}
		host, r := b.hostPath(f)
		if r != nil {
			return fmt.Errorf("env_file %s is outside the workspace", p.manifest.EnvFile)
		}
		fileEnv, err := readEnvFile(host)
		if err != nil {
			return fmt.Errorf("env_file: %v", err)
		}
		for k, v := range fileEnv {
			env[k] = v
		}
	}
	for k, v := range p.manifest.Env {
		env[k] = v
	}
	env["PROJECT_NAME"] = p.name
	outR, outW, err := os.Pipe()
	if err != nil {
		return err
	}
	proc, err := ex.Start(procSpec{Argv: p.manifest.StartCommand, Dir: dir, Env: b.procEnv(env), Stdout: outW})
	outW.Close()
	if err != nil {
		outR.Close()
		return err
	}
	p.gen++
	gen := p.gen
	p.proc, p.pid, p.status, p.started, p.stopping = proc, proc.Pid(), "running", time.Now(), false
	p.done = make(chan struct{})
	p.health = ""
	if p.manifest.HealthCheck != nil {
		p.health = "starting"
	}
	p.logs.add(fmt.Sprintf("[corvane] started %s (pid %d)", strings.Join(p.manifest.StartCommand, " "), p.pid))
	done := p.done
	go func() {
		sc := bufio.NewScanner(outR)
		sc.Buffer(make([]byte, 64<<10), 1<<20)
		for sc.Scan() {
			p.logs.add(sc.Text())
		}
		outR.Close()
	}()
	go func() {
		code := proc.Wait()
		p.mu.Lock()
		if p.gen != gen {
			p.mu.Unlock()
			close(done)
			return
		}
		p.logs.add(fmt.Sprintf("[corvane] exited with status %d", code))
		p.pid = 0
		restart := false
		switch {
		case p.stopping:
			p.status = "stopped"
		case p.manifest.AutoRestart:
			p.status = "backoff"
			p.lastError = fmt.Sprintf("exited with status %d", code)
			restart = true
		default:
			p.status = "exited"
			if code != 0 {
				p.status = "failed"
			}
			p.lastError = fmt.Sprintf("exited with status %d", code)
		}
		p.mu.Unlock()
		close(done)
		if restart {
			// Back off a little longer after each crash, up to 30 s.
			delay := time.Duration(1<<min(p.restarts, 5)) * time.Second
			if delay > 30*time.Second {
				delay = 30 * time.Second
			}
			time.Sleep(delay)
			p.mu.Lock()
			if p.gen == gen && p.status == "backoff" && !b.isClosed() {
				p.restarts++
				if err := b.launch(p); err != nil {
					p.status, p.lastError = "failed", err.Error()
				}
			}
			p.mu.Unlock()
		}
	}()
	if hc := p.manifest.HealthCheck; hc != nil && hc.Port > 0 {
		go b.watchHealth(p, gen, *hc)
	}
	return nil
}

func (b *localBox) isClosed() bool {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.closed
}

// checkHealth probes a port, and when a path is set expects an HTTP status below 400.
func (b *localBox) checkHealth(hc healthCheck) bool {
	ex, err := b.executor()
	if err != nil {
		return false
	}
	c, err := ex.Dial(hc.Port, time.Second)
	if err != nil {
		return false
	}
	defer c.Close()
	if hc.Path == "" {
		return true
	}
	c.SetDeadline(time.Now().Add(3 * time.Second))
	fmt.Fprintf(c, "GET %s HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n", hc.Path, hc.Port)
	line, err := bufio.NewReader(c).ReadString('\n')
	var code int
	if err != nil || len(line) < 12 {
		return false
	}
	fmt.Sscan(line[9:12], &code)
	return code >= 200 && code < 400
}

func (b *localBox) watchHealth(p *managedProject, gen int, hc healthCheck) {
	interval := time.Duration(hc.IntervalSeconds) * time.Second
	if interval <= 0 {
		interval = 5 * time.Second
	}
	wait := 200 * time.Millisecond
	for {
		time.Sleep(wait)
		ok := b.checkHealth(hc)
		p.mu.Lock()
		if p.gen != gen || p.status != "running" {
			p.mu.Unlock()
			return
		}
		if ok {
			p.health, wait = "healthy", interval
		} else if p.health != "starting" || time.Since(p.started) > 60*time.Second {
			p.health = "unhealthy"
		}
		p.mu.Unlock()
	}
}

// awaitReady gives a freshly started dependency the time to come up: until its health
// check passes (at most 30 s) or, without one, a moment to fail at once.
func (b *localBox) awaitReady(p *managedProject) {
	deadline := time.Now().Add(30 * time.Second)
	if p.manifest.HealthCheck == nil || p.manifest.HealthCheck.Port == 0 {
		deadline = time.Now().Add(300 * time.Millisecond)
	}
	for time.Now().Before(deadline) {
		p.mu.Lock()
		st, h := p.status, p.health
		p.mu.Unlock()
		if st != "running" || h == "healthy" {
			return
		}
		if p.manifest.HealthCheck != nil && p.manifest.HealthCheck.Port > 0 && b.checkHealth(*p.manifest.HealthCheck) {
			p.mu.Lock()
			if p.status == "running" {
				p.health = "healthy"
			}
			p.mu.Unlock()
			return
		}
		time.Sleep(100 * time.Millisecond)
	}
}

// startProjects starts names and what they depend on, dependencies first; running ones
// are left alone unless restart is set for the named ones.
func (b *localBox) startProjects(names []string, restart bool) ([]string, *wire.Response) {
	order, specs, r := b.startOrder(names)
	if r != nil {
		return nil, r
	}
	named := map[string]bool{}
	for _, n := range names {
		named[n] = true
	}
	var started []string
	for _, n := range order {
		p := b.project(n)
		if restart && named[n] {
			p.stop(5 * time.Second)
		}
		p.mu.Lock()
		if p.running() {
			p.mu.Unlock()
			continue
		}
		p.manifest = specs[n]
		p.lastError = ""
		if err := b.launch(p); err != nil {
			p.status, p.lastError = "failed", err.Error()
			p.mu.Unlock()
			return started, wire.ErrorResponse(http.StatusBadRequest, "project %q: start %s: %v", n,
				strings.Join(specs[n].StartCommand, " "), err)
		}
		p.mu.Unlock()
		started = append(started, n)
		if !named[n] || len(order) > 1 {
			b.awaitReady(p)
		}
	}
	return started, nil
}

func (p *managedProject) stop(grace time.Duration) {
	p.mu.Lock()
	if p.status == "backoff" {
		p.status = "stopped"
		p.gen++
	}
	if p.proc == nil || p.pid == 0 {
		p.mu.Unlock()
		return
	}
	p.stopping = true
	proc, done := p.proc, p.done
	p.mu.Unlock()
	if grace > 0 {
		proc.Signal(syscall.SIGTERM)
		select {
		case <-done:
			return
		case <-time.After(grace):
		}
	}
	proc.Signal(syscall.SIGKILL)
	<-done
}

func (b *localBox) projectView(p *managedProject, listening map[int][]int) map[string]any {
	p.mu.Lock()
	defer p.mu.Unlock()
	ports := []int{}
	if p.pid != 0 {
		ports = append(ports, listening[p.pid]...)
		sort.Ints(ports)
	}
	v := map[string]any{"name": p.name, "status": p.status, "pid": p.pid, "ports": ports,
		"restart_count": p.restarts, "auto_restart": p.manifest.AutoRestart, "health": p.health,
		"last_error": p.lastError, "uptime_seconds": 0, "start_command": p.manifest.StartCommand,
		"depends_on": p.manifest.DependsOn}
	if p.manifest.DependsOn == nil {
		v["depends_on"] = []string{}
	}
	if p.status == "running" {
		v["uptime_seconds"] = int(time.Since(p.started).Seconds())
	}
	return v
}

func (b *localBox) listening() map[int][]int {
	ex, err := b.executor()
	if err != nil {
		return nil
	}
	l, err := ex.Listening()
	if err != nil {
		return nil
	}
	return l
}

func (b *localBox) projectStart(req *wire.Request, _ []string) *wire.Response {
	return b.startNamed(req, false)
}

func (b *localBox) projectRestart(req *wire.Request, _ []string) *wire.Response {
	return b.startNamed(req, true)
}

func (b *localBox) startNamed(req *wire.Request, restart bool) *wire.Response {
	name, r := sandbox.ProjectName(req)
	if r != nil {
		return r
	}
	started, r := b.startProjects([]string{name}, restart)
	if r != nil {
		return r
	}
	p := b.project(name)
	b.awaitReady(p)
	v := b.projectView(p, b.listening())
	if started == nil {
		started = []string{}
	}
	v["started"] = started
	return wire.JSONResponse(http.StatusOK, v)
}

func (b *localBox) projectStop(req *wire.Request, _ []string) *wire.Response {
	name, r := sandbox.ProjectName(req)
	if r != nil {
		return r
	}
	b.mu.Lock()
	p, ok := b.projects[name]
	b.mu.Unlock()
	if !ok {
		if _, r := b.loadSpec(name); r != nil {
			return r
		}
		p = b.project(name)
	}
	p.stop(5 * time.Second)
	return wire.JSONResponse(http.StatusOK, b.projectView(p, nil))
}

// projectNames lists the directories under /workspace/projects that hold a manifest.
func (b *localBox) projectNames() []string {
	names := []string{}
	entries, _ := os.ReadDir(filepath.Join(b.ws, "projects"))
	for _, e := range entries {
		if !e.IsDir() || !projectNameRE.MatchString(e.Name()) {
			continue
		}
		if _, err := os.Stat(filepath.Join(b.ws, "projects", e.Name(), projectManifest)); err == nil {
			names = append(names, e.Name())
		}
	}
	return names
}

func (b *localBox) projectList(req *wire.Request, _ []string) *wire.Response {
	for _, n := range b.projectNames() {
		p := b.project(n)
		p.mu.Lock()
		if p.manifest.StartCommand == nil {
			if manifest, r := b.loadSpec(n); r == nil {
				p.manifest = manifest
			} else {
				p.lastError = strings.TrimSpace(string(r.Body))
			}
		}
		p.mu.Unlock()
	}
	b.mu.Lock()
	names := make([]string, 0, len(b.projects))
	for n := range b.projects {
		names = append(names, n)
	}
	b.mu.Unlock()
	sort.Strings(names)
	listening := b.listening()
	list := []map[string]any{}
	for _, n := range names {
		list = append(list, b.projectView(b.project(n), listening))
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"projects": list})
}

func (b *localBox) projectLogs(req *wire.Request, _ []string) *wire.Response {
	name, r := sandbox.ProjectLogsName(req)
	if r != nil {
		return r
	}
	b.mu.Lock()
	p, ok := b.projects[name]
	b.mu.Unlock()
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "project %q has not run", name)
	}
	text, n := p.logs.text()
	p.mu.Lock()
	status := p.status
	p.mu.Unlock()
	return wire.JSONResponse(http.StatusOK, map[string]any{"name": name, "status": status, "logs": text, "lines": n})
}

func (b *localBox) projectStartAll(req *wire.Request, _ []string) *wire.Response {
	names := b.projectNames()
	started, r := b.startProjects(names, false)
	if r != nil {
		return r
	}
	order, _, _ := b.startOrder(names)
	listening := b.listening()
	list := []map[string]any{}
	for _, n := range order {
		list = append(list, b.projectView(b.project(n), listening))
	}
	if started == nil {
		started = []string{}
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"started": started, "order": order, "projects": list})
}
