package local

// Process execution for the local runtime. Every process of a sandbox starts through an
// executor: either straight on this machine (no isolation), or through an agent that runs
// inside one bubblewrap sandbox per sandbox and spawns processes there, so that they all
// share its mount, PID and network namespaces (a server started by one command is reachable
// from the next). The agent is this very binary, re-executed inside bwrap with
// CORVANE_TESTBED_AGENT=1; it serves a unix socket whose listener it inherits as fd 3.

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
)

const agentEnv = "CORVANE_TESTBED_AGENT"

// procSpec describes one process to start in a sandbox. Dir is a path as the process sees
// it. Stdin may be nil (the null device); Stderr nil means stderr goes with Stdout.
type procSpec struct {
	Argv   []string
	Dir    string
	Env    []string
	Stdin  *os.File
	Stdout *os.File
	Stderr *os.File
}

// sandboxProc is a running process, leader of its own process group.
type sandboxProc interface {
	Pid() int                        // as the sandbox sees it
	Signal(sig syscall.Signal) error // to the whole process group
	Wait() int                       // exit status; 128+n when killed by signal n
}

type executor interface {
	Start(proc procSpec) (sandboxProc, error)
	Dial(port int, timeout time.Duration) (net.Conn, error)
	Listening() (map[int][]int, error) // process group -> listening TCP ports
	Isolated() bool
	Close()
}

// --- on this machine, without isolation ---

type hostExecutor struct{}

type hostProc struct {
	cmd  *exec.Cmd
	once sync.Once
	code int
}

func (hostExecutor) Isolated() bool { return false }
func (hostExecutor) Close()         {}

func (hostExecutor) Start(proc procSpec) (sandboxProc, error) {
	return startLocalProcess(proc)
}

func startLocalProcess(proc procSpec) (*hostProc, error) {
	if len(proc.Argv) == 0 {
		return nil, errors.New("empty command")
	}
	path := proc.Argv[0]
	if !strings.Contains(path, "/") {
		found, err := lookPathIn(path, proc.Env)
		if err != nil {
			return nil, err
		}
		path = found
	}
	cmd := &exec.Cmd{Path: path, Args: proc.Argv, Dir: proc.Dir, Env: proc.Env}
	cmd.Stdin, cmd.Stdout, cmd.Stderr = proc.Stdin, proc.Stdout, proc.Stderr
	if proc.Stdin == nil {
		cmd.Stdin = nil
	}
	if proc.Stderr == nil {
		cmd.Stderr = proc.Stdout
	}
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	return &hostProc{cmd: cmd}, nil
}

// lookPathIn finds a program on the PATH of the process's environment rather than ours.
func lookPathIn(name string, env []string) (string, error) {
	pathVar := ""
	for _, e := range env {
		if strings.HasPrefix(e, "PATH=") {
			pathVar = e[5:]
		}
	}
	for _, dir := range filepath.SplitList(pathVar) {
		p := filepath.Join(dir, name)
		if st, err := os.Stat(p); err == nil && !st.IsDir() && st.Mode()&0o111 != 0 {
			return p, nil
		}
	}
	return "", fmt.Errorf("%s: command not found", name)
}

func (p *hostProc) Pid() int { return p.cmd.Process.Pid }

func (p *hostProc) Signal(sig syscall.Signal) error { return syscall.Kill(-p.cmd.Process.Pid, sig) }

func (p *hostProc) Wait() int {
	p.once.Do(func() {
		err := p.cmd.Wait()
		p.code = exitCode(p.cmd.ProcessState, err)
	})
	return p.code
}

func exitCode(ps *os.ProcessState, err error) int {
	if ps == nil {
		if err != nil {
			return 127
		}
		return 0
	}
	if ws, ok := ps.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
		return 128 + int(ws.Signal())
	}
	return ps.ExitCode()
}

func (hostExecutor) Dial(port int, timeout time.Duration) (net.Conn, error) {
	return net.DialTimeout("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)), timeout)
}

func (hostExecutor) Listening() (map[int][]int, error) { return scanListening() }

// scanListening maps each process group to the TCP ports its processes listen on, from the
// /proc of the caller's namespaces.
func scanListening() (map[int][]int, error) {
	inodes := map[string]int{}
	for _, f := range []string{"/proc/net/tcp", "/proc/net/tcp6"} {
		data, err := os.ReadFile(f)
		if err != nil {
			continue
		}
		for _, line := range strings.Split(string(data), "\n")[1:] {
			fields := strings.Fields(line)
			if len(fields) < 10 || fields[3] != "0A" { // 0A: LISTEN
				continue
			}
			_, portHex, _ := strings.Cut(fields[1], ":")
			port, err := strconv.ParseInt(portHex, 16, 32)
			if err == nil {
				inodes[fields[9]] = int(port)
			}
		}
	}
	out := map[int][]int{}
	if len(inodes) == 0 {
		return out, nil
	}
	procs, err := os.ReadDir("/proc")
	if err != nil {
		return nil, err
	}
	for _, pe := range procs {
		pid, err := strconv.Atoi(pe.Name())
		if err != nil {
			continue
		}
		fds, err := os.ReadDir("/proc/" + pe.Name() + "/fd")
		if err != nil {
			continue
		}
		pgid := -1
		for _, fd := range fds {
			link, err := os.Readlink("/proc/" + pe.Name() + "/fd/" + fd.Name())
			if err != nil || !strings.HasPrefix(link, "socket:[") {
				continue
			}
			port, ok := inodes[strings.TrimSuffix(strings.TrimPrefix(link, "socket:["), "]")]
			if !ok {
				continue
			}
			if pgid < 0 {
				if pgid, err = syscall.Getpgid(pid); err != nil {
					break
				}
			}
			if !containsInt(out[pgid], port) {
				out[pgid] = append(out[pgid], port)
			}
		}
	}
	return out, nil
}

func containsInt(list []int, v int) bool {
	for _, x := range list {
		if x == v {
			return true
		}
	}
	return false
}

// --- inside bubblewrap, through the agent ---

// bwrapArgs builds the sandbox: the system read-only, the workspace as the only writable
// host directory, a private /tmp, no capabilities, and only loopback networking.
func bwrapArgs(workspace, agentPath string) []string {
	args := []string{"--unshare-user", "--uid", "1000", "--gid", "1000", "--cap-drop", "ALL",
		"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--hostname", "sandbox",
		"--die-with-parent", "--new-session"}
	entries, _ := os.ReadDir("/")
	for _, e := range entries {
		name := "/" + e.Name()
		switch e.Name() {
		case "usr", "etc", "opt":
			args = append(args, "--ro-bind", name, name)
			continue
		}
		if e.Type()&os.ModeSymlink != 0 {
			if target, err := os.Readlink(name); err == nil && strings.HasPrefix(strings.TrimPrefix(target, "/"), "usr/") {
				args = append(args, "--symlink", target, name)
			}
		}
	}
	for _, secret := range []string{"/etc/shadow", "/etc/gshadow"} {
		if _, err := os.Stat(secret); err == nil {
			args = append(args, "--ro-bind", "/dev/null", secret)
		}
	}
	args = append(args, "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
		"--bind", workspace, "/workspace", "--chdir", "/workspace", "--clearenv",
		"--setenv", "PATH", sandboxPath, "--setenv", "HOME", "/workspace")
	if agentPath != "" {
		args = append(args, "--ro-bind", agentPath, "/.sandbox/agent", "--setenv", agentEnv, "1",
			"--", "/.sandbox/agent")
	}
	return args
}

const sandboxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

// probeBwrap reports why bubblewrap cannot isolate sandboxes here, or nil when it can.
func probeBwrap() error {
	bwrap, err := exec.LookPath("bwrap")
	if err != nil {
		return errors.New("bwrap is not installed")
	}
	dir, err := os.MkdirTemp("", "corvane-bwrap-probe-")
	if err != nil {
		return err
	}
	defer os.RemoveAll(dir)
	args := append(bwrapArgs(dir, ""), "--", "/bin/sh", "-c", "touch /workspace/ok")
	out, err := exec.Command(bwrap, args...).CombinedOutput()
	if err != nil {
		return fmt.Errorf("bwrap does not work here: %s", strings.TrimSpace(string(out)+" "+err.Error()))
	}
	if _, err := os.Stat(filepath.Join(dir, "ok")); err != nil {
		return errors.New("bwrap ran but the workspace was not writable")
	}
	return nil
}

type agentExecutor struct {
	cmd      *exec.Cmd
	sockPath string
	done     chan struct{}
}

// startAgent runs the agent of one sandbox under bwrap and waits until it answers.
func startAgent(workspace, sockPath string) (*agentExecutor, error) {
	exe, err := os.Executable()
	if err != nil {
		return nil, fmt.Errorf("find own binary: %w", err)
	}
	os.Remove(sockPath)
	ln, err := net.ListenUnix("unix", &net.UnixAddr{Name: sockPath, Net: "unix"})
	if err != nil {
		return nil, fmt.Errorf("agent socket: %w", err)
	}
	ln.SetUnlinkOnClose(false)
	lnFile, err := ln.File()
	ln.Close() // the agent holds the listening socket from here on
	if err != nil {
		return nil, err
	}
	defer lnFile.Close()
	bwrap, err := exec.LookPath("bwrap")
	if err != nil {
		return nil, err
	}
	cmd := exec.Command(bwrap, bwrapArgs(workspace, exe)...)
	cmd.ExtraFiles = []*os.File{lnFile}
	cmd.Stderr = os.Stderr
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
	if err := cmd.Start(); err != nil {
		return nil, fmt.Errorf("start bwrap: %w", err)
	}
	a := &agentExecutor{cmd: cmd, sockPath: sockPath, done: make(chan struct{})}
	go func() { cmd.Wait(); close(a.done) }()
	deadline := time.Now().Add(10 * time.Second)
	for {
		if _, err := a.Listening(); err == nil {
			return a, nil
		} else if time.Now().After(deadline) {
			a.Close()
			return nil, fmt.Errorf("sandbox agent did not answer: %w", err)
		}
		select {
		case <-a.done:
			return nil, errors.New("sandbox agent exited at start")
		case <-time.After(20 * time.Millisecond):
		}
	}
}

func (a *agentExecutor) Isolated() bool { return true }

func (a *agentExecutor) Close() {
	if a.cmd.Process != nil {
		syscall.Kill(-a.cmd.Process.Pid, syscall.SIGKILL)
	}
	<-a.done
	os.Remove(a.sockPath)
}

type agentRequest struct {
	Op        string   `json:"op"`
	Argv      []string `json:"argv,omitempty"`
	Dir       string   `json:"dir,omitempty"`
	Env       []string `json:"env,omitempty"`
	Fds       []int    `json:"fds,omitempty"` // child fd numbers of the passed descriptors
	Port      int      `json:"port,omitempty"`
	TimeoutMS int      `json:"timeout_ms,omitempty"`
}

type agentReply struct {
	Error     string        `json:"error,omitempty"`
	Pid       int           `json:"pid,omitempty"`
	Exit      *int          `json:"exit,omitempty"`
	Listening map[int][]int `json:"listening,omitempty"`
	Signal    int           `json:"signal,omitempty"`
}

// call opens a connection to the agent and sends one request, with descriptors.
func (a *agentExecutor) call(req agentRequest, files []*os.File) (*net.UnixConn, *bufio.Reader, error) {
	c, err := net.DialUnix("unix", nil, &net.UnixAddr{Name: a.sockPath, Net: "unix"})
	if err != nil {
		return nil, nil, err
	}
	line, _ := json.Marshal(req)
	line = append(line, '\n')
	var oob []byte
	if len(files) > 0 {
		fds := make([]int, len(files))
		for i, f := range files {
			fds[i] = int(f.Fd())
		}
		oob = syscall.UnixRights(fds...)
	}
	if _, _, err := c.WriteMsgUnix(line, oob, nil); err != nil {
		c.Close()
		return nil, nil, err
	}
	return c, bufio.NewReader(c), nil
}

func readReply(br *bufio.Reader) (agentReply, error) {
	var r agentReply
	line, err := br.ReadBytes('\n')
	if err != nil {
		return r, err
	}
	if err := json.Unmarshal(line, &r); err != nil {
		return r, err
	}
	if r.Error != "" {
		return r, errors.New(r.Error)
	}
	return r, nil
}

func (a *agentExecutor) Start(proc procSpec) (sandboxProc, error) {
	devnull, err := os.Open(os.DevNull)
	if err != nil {
		return nil, err
	}
	defer devnull.Close()
	stdin, stderr := proc.Stdin, proc.Stderr
	if stdin == nil {
		stdin = devnull
	}
	if stderr == nil {
		stderr = proc.Stdout
	}
	c, br, err := a.call(agentRequest{Op: "spawn", Argv: proc.Argv, Dir: proc.Dir, Env: proc.Env, Fds: []int{0, 1, 2}},
		[]*os.File{stdin, proc.Stdout, stderr})
	if err != nil {
		return nil, err
	}
	r, err := readReply(br)
	if err != nil {
		c.Close()
		return nil, err
	}
	return &agentProc{c: c, br: br, pid: r.Pid}, nil
}

type agentProc struct {
	c    *net.UnixConn
	br   *bufio.Reader
	pid  int
	mu   sync.Mutex
	once sync.Once
	code int
}

func (p *agentProc) Pid() int { return p.pid }

func (p *agentProc) Signal(sig syscall.Signal) error {
	line, _ := json.Marshal(agentReply{Signal: int(sig)})
	p.mu.Lock()
	defer p.mu.Unlock()
	_, err := p.c.Write(append(line, '\n'))
	return err
}

func (p *agentProc) Wait() int {
	p.once.Do(func() {
		r, err := readReply(p.br)
		p.code = 137
		if err == nil && r.Exit != nil {
			p.code = *r.Exit
		}
		p.c.Close()
	})
	return p.code
}

func (a *agentExecutor) Dial(port int, timeout time.Duration) (net.Conn, error) {
	c, _, err := a.call(agentRequest{Op: "dial", Port: port, TimeoutMS: int(timeout / time.Millisecond)}, nil)
	if err != nil {
		return nil, err
	}
	defer c.Close()
	c.SetReadDeadline(time.Now().Add(timeout + 2*time.Second))
	buf := make([]byte, 4096)
	oob := make([]byte, syscall.CmsgSpace(4))
	n, oobn, _, _, err := c.ReadMsgUnix(buf, oob)
	if err != nil {
		return nil, err
	}
	var r agentReply
	if err := json.Unmarshal(buf[:n], &r); err != nil {
		return nil, fmt.Errorf("agent: %w", err)
	}
	if r.Error != "" {
		return nil, errors.New(r.Error)
	}
	msgs, err := syscall.ParseSocketControlMessage(oob[:oobn])
	if err != nil || len(msgs) == 0 {
		return nil, errors.New("agent sent no connection")
	}
	fds, err := syscall.ParseUnixRights(&msgs[0])
	if err != nil || len(fds) == 0 {
		return nil, errors.New("agent sent no connection")
	}
	f := os.NewFile(uintptr(fds[0]), "sandbox-conn")
	defer f.Close()
	return net.FileConn(f)
}

func (a *agentExecutor) Listening() (map[int][]int, error) {
	c, br, err := a.call(agentRequest{Op: "listening"}, nil)
	if err != nil {
		return nil, err
	}
	defer c.Close()
	c.SetReadDeadline(time.Now().Add(5 * time.Second))
	r, err := readReply(br)
	if err != nil {
		return nil, err
	}
	if r.Listening == nil {
		r.Listening = map[int][]int{}
	}
	return r.Listening, nil
}

// IsSandboxAgent tells main that this process is a sandbox's agent.
func IsSandboxAgent() bool { return os.Getenv(agentEnv) == "1" }

// RunSandboxAgent serves the agent socket inherited as fd 3 until the sandbox ends.
func RunSandboxAgent() {
	os.Unsetenv(agentEnv)
	f := os.NewFile(3, "agent-listener")
	ln, err := net.FileListener(f)
	if err != nil {
		fmt.Fprintf(os.Stderr, "sandbox agent: %v\n", err)
		os.Exit(1)
	}
	// PID 1 of the sandbox: reap orphans so that they do not linger as zombies.
	go reapOrphans()
	for {
		c, err := ln.Accept()
		if err != nil {
			os.Exit(0)
		}
		go agentServe(c.(*net.UnixConn))
	}
}

var agentChildren sync.Map // pid -> chan int (exit status), for processes the agent waits for

func reapOrphans() {
	sigs := make(chan os.Signal, 16)
	signal.Notify(sigs, syscall.SIGCHLD)
	for range sigs {
		spawnMu.Lock()
		for {
			var ws syscall.WaitStatus
			pid, err := syscall.Wait4(-1, &ws, syscall.WNOHANG, nil)
			if pid <= 0 || err != nil {
				break
			}
			code := ws.ExitStatus()
			if ws.Signaled() {
				code = 128 + int(ws.Signal())
			}
			if ch, ok := agentChildren.LoadAndDelete(pid); ok {
				ch.(chan int) <- code
			}
		}
		spawnMu.Unlock()
	}
}

func agentServe(c *net.UnixConn) {
	defer c.Close()
	buf := make([]byte, 256<<10)
	oob := make([]byte, syscall.CmsgSpace(3*4))
	n, oobn, _, _, err := c.ReadMsgUnix(buf, oob)
	if err != nil {
		return
	}
	var files []*os.File
	if msgs, err := syscall.ParseSocketControlMessage(oob[:oobn]); err == nil {
		for _, m := range msgs {
			if fds, err := syscall.ParseUnixRights(&m); err == nil {
				for _, fd := range fds {
					files = append(files, os.NewFile(uintptr(fd), "passed"))
				}
			}
		}
	}
	defer func() {
		for _, f := range files {
			f.Close()
		}
	}()
	data := buf[:n]
	br := bufio.NewReader(c)
	for len(data) == 0 || data[len(data)-1] != '\n' {
		more, err := br.ReadBytes('\n')
		data = append(data, more...)
		if err != nil {
			return
		}
	}
	var req agentRequest
	reply := func(r agentReply, oob []byte) {
		line, _ := json.Marshal(r)
		c.WriteMsgUnix(append(line, '\n'), oob, nil)
	}
	if err := json.Unmarshal(data, &req); err != nil {
		reply(agentReply{Error: "bad request: " + err.Error()}, nil)
		return
	}
	switch req.Op {
	case "listening":
		l, err := scanListening()
		if err != nil {
			reply(agentReply{Error: err.Error()}, nil)
			return
		}
		reply(agentReply{Listening: l}, nil)
	case "dial":
		timeout := time.Duration(req.TimeoutMS) * time.Millisecond
		if timeout <= 0 {
			timeout = 5 * time.Second
		}
		conn, err := hostExecutor{}.Dial(req.Port, timeout)
		if err != nil {
			reply(agentReply{Error: fmt.Sprintf("sandbox port %d: %v", req.Port, err)}, nil)
			return
		}
		defer conn.Close()
		cf, err := conn.(*net.TCPConn).File()
		if err != nil {
			reply(agentReply{Error: err.Error()}, nil)
			return
		}
		defer cf.Close()
		reply(agentReply{}, syscall.UnixRights(int(cf.Fd())))
	case "spawn":
		agentSpawn(c, br, req, files, reply)
	default:
		reply(agentReply{Error: "unknown op " + req.Op}, nil)
	}
}

func agentSpawn(c *net.UnixConn, br *bufio.Reader, req agentRequest, files []*os.File, reply func(agentReply, []byte)) {
	if len(files) != 3 {
		reply(agentReply{Error: "spawn needs stdin, stdout and stderr"}, nil)
		return
	}
	proc := procSpec{Argv: req.Argv, Dir: req.Dir, Env: req.Env, Stdin: files[0], Stdout: files[1], Stderr: files[2]}
	// The child is waited for through the reaper only, which cannot reap while this lock
	// is held: the pid is registered before its exit can be collected.
	spawnMu.Lock()
	p, err := startLocalProcess(proc)
	if err != nil {
		spawnMu.Unlock()
		reply(agentReply{Error: err.Error()}, nil)
		return
	}
	ch := make(chan int, 1)
	agentChildren.Store(p.cmd.Process.Pid, ch)
	spawnMu.Unlock()
	for _, f := range files {
		f.Close()
	}
	pid := p.cmd.Process.Pid
	reply(agentReply{Pid: pid}, nil)
	go func() {
		for {
			line, err := br.ReadBytes('\n')
			if err != nil {
				// The runtime went away: nothing may outlive its handle.
				syscall.Kill(-pid, syscall.SIGKILL)
				return
			}
			var r agentReply
			if json.Unmarshal(line, &r) == nil && r.Signal > 0 {
				syscall.Kill(-pid, syscall.Signal(r.Signal))
			}
		}
	}()
	code := <-ch
	reply(agentReply{Exit: &code}, nil)
}

var spawnMu sync.Mutex
