package local

import (
	"fmt"
	"net/http"
	"os"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

// --- output buffers ---

// outBuf collects a process's output as it arrives, keeping at most limit bytes (the
// oldest go first) and remembering the absolute offset of its first byte, so that byte
// cursors stay valid while the buffer rolls.
type outBuf struct {
	mu     sync.Mutex
	data   []byte
	base   int
	limit  int
	notify chan struct{}
	eof    chan struct{}
}

func newOutBuf(limit int) *outBuf {
	return &outBuf{limit: limit, notify: make(chan struct{}, 1), eof: make(chan struct{})}
}

// drain reads f until it ends, then closes it.
func (o *outBuf) drain(f *os.File) {
	defer close(o.eof)
	defer f.Close()
	buf := make([]byte, 32<<10)
	for {
		n, err := f.Read(buf)
		if n > 0 {
			o.mu.Lock()
			o.data = append(o.data, buf[:n]...)
			if over := len(o.data) - o.limit; over > 0 {
				o.data = append([]byte{}, o.data[over:]...)
				o.base += over
			}
			o.mu.Unlock()
			select {
			case o.notify <- struct{}{}:
			default:
			}
		}
		if err != nil {
			return
		}
	}
}

// since returns the bytes from the absolute offset cursor, the offset reached, and whether
// bytes before the cursor had already rolled out.
func (o *outBuf) since(cursor int) (string, int, bool) {
	o.mu.Lock()
	defer o.mu.Unlock()
	end := o.base + len(o.data)
	lost := false
	if cursor < o.base {
		lost = cursor < o.base && o.base > 0
		cursor = o.base
	}
	if cursor > end {
		cursor = end
	}
	return string(o.data[cursor-o.base:]), end, lost
}

// --- persistent shell sessions ---

// shellSession is one bash that keeps its directory and environment between commands.
// Each command is handed over as a quoted here-document and run with eval, its input from
// the null device, and is followed by a marker line carrying its status and the directory
// reached.
type shellSession struct {
	id    string
	run   sync.Mutex // one command at a time
	proc  sandboxProc
	stdin *os.File
	out   *outBuf
	exit  chan int
	cwd   string

	mu      sync.Mutex    // guards stop and stopped
	stop    chan struct{} // closed to interrupt the command running now; nil when idle
	stopped chan struct{} // closed once that command has returned
}

// interruptGrace is how long an interrupted command has between TERM and KILL.
const interruptGrace = 5 * time.Second

var markerRE = regexp.MustCompile("\x1e__CORVANE_DONE_([0-9a-f]+) (-?[0-9]+) ([^\n]*)\n")

func (b *localBox) startSession(id, cwd string) (*shellSession, error) {
	ex, err := b.executor()
	if err != nil {
		return nil, err
	}
	dir, r := b.procDir(cwd)
	if r != nil {
		dir, _ = b.procDir("")
	}
	inR, inW, err := os.Pipe()
	if err != nil {
		return nil, err
	}
	outR, outW, err := os.Pipe()
	if err != nil {
		inR.Close()
		inW.Close()
		return nil, err
	}
	proc, err := ex.Start(procSpec{Argv: []string{"bash", "--noprofile", "--norc"}, Dir: dir,
		Env: b.procEnv(nil), Stdin: inR, Stdout: outW})
	inR.Close()
	outW.Close()
	if err != nil {
		inW.Close()
		outR.Close()
		return nil, err
	}
	s := &shellSession{id: id, proc: proc, stdin: inW, out: newOutBuf(8 << 20), exit: make(chan int, 1), cwd: cwd}
	go s.out.drain(outR)
	go func() { s.exit <- proc.Wait() }()
	return s, nil
}

func (s *shellSession) kill() {
	if s.proc == nil {
		return
	}
	s.proc.Signal(syscall.SIGKILL)
	s.stdin.Close()
}

// exec runs one command. It returns the output, the exit code and "completed", or
// "hard_timeout" when the budget ran out (the session's shell is then gone), and whether
// the shell is still alive.
func (s *shellSession) exec(command, dir string, timeout time.Duration) (string, int, string, bool) {
	nonce := randomHex(8)
	var driver strings.Builder
	fmt.Fprintf(&driver, "__corvane_cmd=$(cat <<'__CORVANE_EOF_%s'\n%s\n__CORVANE_EOF_%s\n)\n", nonce, command, nonce)
	if dir != "" {
		fmt.Fprintf(&driver, "cd -- '%s' && ", strings.ReplaceAll(dir, "'", `'\''`))
	}
	fmt.Fprintf(&driver, "eval \"$__corvane_cmd\" </dev/null\nprintf '\\036__CORVANE_DONE_%s %%d %%s\\n' \"$?\" \"$PWD\"\n", nonce)
	_, start, _ := s.out.since(1 << 62)
	if _, err := s.stdin.WriteString(driver.String()); err != nil {
		return "shell session ended: " + err.Error() + "\n", -1, "completed", false
	}
	timer := time.NewTimer(timeout)
	defer timer.Stop()
	stop := s.beginCommand()
	defer s.endCommand()
	for {
		text, _, _ := s.out.since(start)
		if m := markerRE.FindStringSubmatchIndex(text); m != nil && text[m[2]:m[3]] == nonce {
			code, _ := strconv.Atoi(text[m[4]:m[5]])
			s.cwd = text[m[6]:m[7]]
			return text[:m[0]], code, "completed", true
		}
		select {
		case <-s.out.notify:
		case <-s.out.eof:
			// The shell ended (exit, or killed): its status is the command's.
			code := <-s.exit
			s.exit <- code
			text, _, _ := s.out.since(start)
			return text, code, "completed", false
		case <-timer.C:
			return s.killAndCollect(start), -1, "hard_timeout", false
		case <-stop:
			// TERM to the session's process group (the shell and the command), KILL after
			// the grace; the session's next command starts a fresh shell where this one was.
			s.proc.Signal(syscall.SIGTERM)
			select {
			case <-s.out.eof:
			case <-time.After(interruptGrace):
			}
			return s.killAndCollect(start), -1, "interrupted", false
		}
	}
}

// killSettle bounds the wait for a killed command's last output: the pipe ends as soon as
// every process of the group is gone, unless one that left the group still holds it.
const killSettle = 2 * time.Second

// killAndCollect kills what is left of the session's processes and returns the command's
// output from start. Bytes written before the kill may still sit in the pipe, unread, so the
// pipe is read to its end first: whatever the command printed before it was stopped is kept.
func (s *shellSession) killAndCollect(start int) string {
	s.kill()
	select {
	case <-s.out.eof:
	case <-time.After(killSettle):
	}
	text, _, _ := s.out.since(start)
	return text
}

func (s *shellSession) beginCommand() chan struct{} {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.stop, s.stopped = make(chan struct{}), make(chan struct{})
	return s.stop
}

func (s *shellSession) endCommand() {
	s.mu.Lock()
	defer s.mu.Unlock()
	close(s.stopped)
	s.stop, s.stopped = nil, nil
}

// interrupt stops the command running now, if any, and waits until it has returned.
func (s *shellSession) interrupt() bool {
	s.mu.Lock()
	stop, stopped := s.stop, s.stopped
	if stop != nil {
		select {
		case <-stop:
		default:
			close(stop)
		}
	}
	s.mu.Unlock()
	if stop == nil {
		return false
	}
	<-stopped
	return true
}

func (b *localBox) shellExec(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.ExecRequest](req)
	if r != nil {
		return r
	}
	b.mu.Lock()
	id := body.ID
	if id == "" {
		b.nextSession++
		id = fmt.Sprintf("sh-%d", b.nextSession)
	}
	b.mu.Unlock()
	fail := func(format string, args ...any) *wire.Response {
		return sandbox.ExecRefused(id, fmt.Sprintf(format, args...))
	}
	if why := body.Refusal(); why != "" {
		return fail("%s", why)
	}
	dir := ""
	if body.ExecDir != "" {
		d, r := b.procDir(body.ExecDir)
		if r != nil {
			return fail("exec_dir %s: not a directory in the sandbox", body.ExecDir)
		}
		dir = d
	}
	timeout := body.Budget()

	b.mu.Lock()
	if b.closed {
		b.mu.Unlock()
		return wire.ErrorResponse(http.StatusGone, "sandbox %s is gone", b.ref.ID)
	}
	s, ok := b.sessions[id]
	if !ok {
		s = &shellSession{id: id, cwd: b.sessionDirs[id]}
		b.sessions[id] = s
	}
	b.mu.Unlock()

	s.run.Lock()
	defer s.run.Unlock()
	if s.proc == nil {
		started, err := b.startSession(id, s.cwd)
		if err != nil {
			return fail("start shell: %v", err)
		}
		s.proc, s.stdin, s.out, s.exit = started.proc, started.stdin, started.out, started.exit
	}
	out, code, status, alive := s.exec(body.Command, dir, timeout)
	if !alive {
		// The next command of this session starts a fresh shell where this one was.
		s.stdin.Close()
		s.proc = nil
		b.mu.Lock()
		b.sessionDirs[id] = s.cwd
		b.mu.Unlock()
	}
	if status == "interrupted" {
		out += fmt.Sprintf("\n[command interrupted; the session's shell restarts in %s]\n",
			orDefault(s.cwd, "/workspace"))
	}
	if status == "hard_timeout" {
		out += fmt.Sprintf("\n[command exceeded its %gs timeout and was killed; the session's shell restarts in %s]\n",
			timeout.Seconds(), orDefault(s.cwd, "/workspace"))
	}
	if !b.rt.isolated {
		out = strings.ReplaceAll(out, b.ws, "/workspace")
	}
	return sandbox.ExecRan(id, status, out, code)
}

// sessionInterrupt stops the command a session is running, so that the session takes the
// next one at once: the caller gave up on it. A session that is idle, or unknown, has
// nothing to stop.
func (b *localBox) sessionInterrupt(req *wire.Request, p []string) *wire.Response {
	b.mu.Lock()
	s, ok := b.sessions[p[0]]
	b.mu.Unlock()
	interrupted := ok && s.interrupt()
	return wire.JSONResponse(http.StatusOK, map[string]any{"session_id": p[0], "interrupted": interrupted})
}

func orDefault(s, d string) string {
	if s == "" {
		return d
	}
	return s
}

// --- background commands ---

type bgProc struct {
	mu       sync.Mutex
	id       string
	command  string
	execDir  string
	status   string
	exitCode *int
	pid      int
	started  time.Time
	finished time.Time
	proc     sandboxProc
	out      *outBuf
	done     chan struct{}
	stopping bool
}

func (c *bgProc) snapshot() map[string]any {
	c.mu.Lock()
	defer c.mu.Unlock()
	m := map[string]any{"id": c.id, "command": c.command, "status": c.status, "pid": c.pid,
		"started_at": c.started.UTC().Format(time.RFC3339)}
	if c.execDir != "" {
		m["exec_dir"] = c.execDir
	}
	if c.exitCode != nil {
		m["exit_code"] = *c.exitCode
		m["finished_at"] = c.finished.UTC().Format(time.RFC3339)
	}
	return m
}

// stop sends TERM to the process group, then KILL once grace has passed.
func (c *bgProc) stop(grace time.Duration) {
	c.mu.Lock()
	c.stopping = true
	c.mu.Unlock()
	select {
	case <-c.done:
		return
	default:
	}
	if grace > 0 {
		c.proc.Signal(syscall.SIGTERM)
		select {
		case <-c.done:
			return
		case <-time.After(grace):
		}
	}
	c.proc.Signal(syscall.SIGKILL)
	<-c.done
}

func (b *localBox) bgStart(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.BgStartRequest](req)
	if r != nil {
		return r
	}
	dir, r := b.procDir(body.ExecDir)
	if r != nil {
		return r
	}
	ex, err := b.executor()
	if err != nil {
		return wire.ErrorResponse(http.StatusServiceUnavailable, "sandbox %s: %v", b.ref.ID, err)
	}
	outR, outW, err := os.Pipe()
	if err != nil {
		return wire.ErrorResponse(http.StatusInternalServerError, "pipe: %v", err)
	}
	proc, err := ex.Start(procSpec{Argv: []string{"bash", "-c", body.Command}, Dir: dir, Env: b.procEnv(body.Env), Stdout: outW})
	outW.Close()
	if err != nil {
		outR.Close()
		return wire.ErrorResponse(http.StatusInternalServerError, "start: %v", err)
	}
	b.mu.Lock()
	b.nextBg++
	c := &bgProc{id: fmt.Sprintf("bg-%d", b.nextBg), command: body.Command, execDir: body.ExecDir, status: "running",
		pid: proc.Pid(), started: time.Now(), proc: proc, out: newOutBuf(4 << 20), done: make(chan struct{})}
	b.bg[c.id] = c
	b.bgOrder = append(b.bgOrder, c.id)
	b.mu.Unlock()
	go c.out.drain(outR)
	go func() {
		code := proc.Wait()
		<-c.out.eof
		c.mu.Lock()
		c.exitCode, c.finished = &code, time.Now()
		c.status = "exited"
		if c.stopping {
			c.status = "interrupted"
		}
		c.mu.Unlock()
		close(c.done)
	}()
	return wire.JSONResponse(http.StatusOK, map[string]any{"id": c.id, "status": "running", "pid": c.pid})
}

func (b *localBox) bgList(req *wire.Request, _ []string) *wire.Response {
	b.mu.Lock()
	list := []*bgProc{}
	for _, id := range b.bgOrder {
		list = append(list, b.bg[id])
	}
	b.mu.Unlock()
	out := []map[string]any{}
	for _, c := range list {
		out = append(out, c.snapshot())
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"commands": out})
}

func (b *localBox) bgFind(id string) (*bgProc, *wire.Response) {
	b.mu.Lock()
	defer b.mu.Unlock()
	c, ok := b.bg[id]
	if !ok {
		return nil, wire.ErrorResponse(http.StatusNotFound, "background command %q not found", id)
	}
	return c, nil
}

func (b *localBox) bgStatus(req *wire.Request, p []string) *wire.Response {
	c, r := b.bgFind(p[0])
	if r != nil {
		return r
	}
	return wire.JSONResponse(http.StatusOK, c.snapshot())
}

func (b *localBox) bgLogs(req *wire.Request, p []string) *wire.Response {
	c, r := b.bgFind(p[0])
	if r != nil {
		return r
	}
	cursor, r := sandbox.LogCursor(req)
	if r != nil {
		return r
	}
	// done is read before the bytes: once it shows, every byte of the command is in.
	done := false
	select {
	case <-c.done:
		done = true
	default:
	}
	text, end, lost := c.out.since(cursor)
	resp := map[string]any{"id": c.id, "output": text, "cursor": end, "done": done}
	if lost {
		resp["truncated"] = true
	}
	return wire.JSONResponse(http.StatusOK, resp)
}

func (b *localBox) bgInterrupt(req *wire.Request, p []string) *wire.Response {
	c, r := b.bgFind(p[0])
	if r != nil {
		return r
	}
	c.stop(5 * time.Second)
	return wire.JSONResponse(http.StatusOK, c.snapshot())
}

// --- ports ---

func (b *localBox) portWait(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.PortWaitRequest](req)
	if r != nil {
		return r
	}
	timeout := body.Budget()
	ex, err := b.executor()
	if err != nil {
		return wire.ErrorResponse(http.StatusServiceUnavailable, "sandbox %s: %v", b.ref.ID, err)
	}
	start := time.Now()
	for {
		if c, err := ex.Dial(body.Port, time.Second); err == nil {
			c.Close()
			return wire.JSONResponse(http.StatusOK, map[string]any{"port": body.Port, "ready": true,
				"waited_ms": time.Since(start).Milliseconds()})
		}
		if time.Since(start) >= timeout {
			return wire.JSONResponse(http.StatusOK, map[string]any{"port": body.Port, "ready": false,
				"status": "timeout", "waited_ms": time.Since(start).Milliseconds()})
		}
		time.Sleep(100 * time.Millisecond)
	}
}
