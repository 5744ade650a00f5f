package local

// Code contexts: one long-lived python3 per context, running kernel.py. The kernel
// keeps its globals between executions and reports each one as events, which are relayed
// to the client as a text/event-stream while they happen.

import (
	"bufio"
	_ "embed"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"sync"
	"syscall"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

//go:embed kernel.py
var kernelSource string

type kernelProc struct {
	id     string
	busy   sync.Mutex // one execution at a time
	proc   sandboxProc
	stdin  *os.File
	events *bufio.Reader
	dead   bool
}

func (k *kernelProc) close() {
	k.proc.Signal(syscall.SIGKILL)
	k.stdin.Close()
}

func kernelPython() string {
	// Debian's interpreter carries python3-matplotlib; a python3 earlier on PATH may not.
	if _, err := os.Stat("/usr/bin/python3"); err == nil {
		return "/usr/bin/python3"
	}
	return "python3"
}

func (b *localBox) startKernel(id string) (*kernelProc, error) {
	ex, err := b.executor()
	if err != nil {
		return nil, err
	}
	dir, _ := b.procDir("")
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
	errR, errW, err := os.Pipe()
	if err != nil {
		inR.Close()
		inW.Close()
		outR.Close()
		outW.Close()
		return nil, err
	}
	proc, err := ex.Start(procSpec{Argv: []string{kernelPython(), "-u", "-c", kernelSource}, Dir: dir,
		Env: b.procEnv(nil), Stdin: inR, Stdout: outW, Stderr: errW})
	inR.Close()
	outW.Close()
	errW.Close()
	if err != nil {
		inW.Close()
		outR.Close()
		errR.Close()
		return nil, err
	}
	// The kernel's own stderr (a crash of the kernel itself) goes to the testbed's.
	go func() { io.Copy(os.Stderr, errR); errR.Close() }()
	go proc.Wait()
	return &kernelProc{id: id, proc: proc, stdin: inW, events: bufio.NewReaderSize(outR, 1<<20)}, nil
}

func (b *localBox) contextCreate(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.CodeContextCreateRequest](req)
	if r != nil {
		return r
	}
	b.mu.Lock()
	if body.ContextID == "" {
		b.nextCtx++
		body.ContextID = fmt.Sprintf("kernel-%d", b.nextCtx)
	}
	if _, ok := b.kernels[body.ContextID]; ok {
		b.mu.Unlock()
		return wire.ErrorResponse(http.StatusConflict, "context %q already exists", body.ContextID)
	}
	b.mu.Unlock()
	k, err := b.startKernel(body.ContextID)
	if err != nil {
		return wire.ErrorResponse(http.StatusInternalServerError, "start python kernel: %v", err)
	}
	b.mu.Lock()
	if _, ok := b.kernels[body.ContextID]; ok || b.closed {
		b.mu.Unlock()
		k.close()
		return wire.ErrorResponse(http.StatusConflict, "context %q already exists", body.ContextID)
	}
	b.kernels[body.ContextID] = k
	b.mu.Unlock()
	return wire.JSONResponse(http.StatusCreated, map[string]any{"context_id": body.ContextID, "language": "python",
		"status": "ready"})
}

func (b *localBox) contextDelete(req *wire.Request, p []string) *wire.Response {
	b.mu.Lock()
	k, existed := b.kernels[p[0]]
	delete(b.kernels, p[0])
	b.mu.Unlock()
	if existed {
		k.close()
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"context_id": p[0], "closed": existed})
}

func sseText(name string, data any) []byte {
	payload, _ := json.Marshal(data)
	return []byte("event: " + name + "\ndata: " + string(payload) + "\n\n")
}

func (b *localBox) codeExec(req *wire.Request, p []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.CodeExecRequest](req)
	if r != nil {
		return r
	}
	b.mu.Lock()
	k, ok := b.kernels[p[0]]
	b.mu.Unlock()
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "context not found")
	}
	timeout := body.Budget()
	k.busy.Lock()
	if k.dead {
		k.busy.Unlock()
		return wire.ErrorResponse(http.StatusGone, "context %q has ended; create it again", k.id)
	}
	line, _ := json.Marshal(map[string]any{"code": body.Code, "timeout": timeout.Seconds()})
	if _, err := k.stdin.Write(append(line, '\n')); err != nil {
		k.dead = true
		k.busy.Unlock()
		b.dropKernel(k)
		return wire.ErrorResponse(http.StatusGone, "context %q has ended; create it again", k.id)
	}
	resp := wire.NewResponse(http.StatusOK)
	resp.Headers = []wire.Header{{Name: "Content-Type", Value: "text/event-stream"}, {Name: "Cache-Control", Value: "no-cache"}}
	resp.Stream = func(w io.Writer) error {
		defer k.busy.Unlock()
		return b.relayEvents(k, w, timeout+15*time.Second)
	}
	return resp
}

// relayEvents copies the kernel's events of one execution to w until its done event. A
// kernel that overruns its budget by far, or dies, is ended and the execution reported as
// failed. A client that goes away does not stop the reading: the kernel's next execution
// must start from a clean slate.
func (b *localBox) relayEvents(k *kernelProc, w io.Writer, budget time.Duration) error {
	type ev struct {
		Event string          `json:"event"`
		Data  json.RawMessage `json:"data"`
	}
	lines := make(chan []byte)
	readErr := make(chan error, 1)
	quit := make(chan struct{})
	defer close(quit)
	go func() {
		for {
			line, err := k.events.ReadBytes('\n')
			if err != nil {
				readErr <- err
				return
			}
			select {
			case lines <- line:
			case <-quit:
				return
			}
			var e ev
			if json.Unmarshal(line, &e) == nil && e.Event == "done" {
				readErr <- nil
				return
			}
		}
	}()
	var werr error
	write := func(data []byte) {
		if werr == nil {
			_, werr = w.Write(data)
		}
	}
	deadline := time.NewTimer(budget)
	defer deadline.Stop()
	fail := func(ename, evalue string) error {
		k.dead = true
		k.close()
		b.dropKernel(k)
		write(sseText("error", map[string]any{"ename": ename, "evalue": evalue, "traceback": []string{ename + ": " + evalue}}))
		write(sseText("reply", map[string]any{"status": "error"}))
		write(sseText("done", map[string]any{"dropped": 0}))
		return werr
	}
	for {
		select {
		case line := <-lines:
			var e ev
			if json.Unmarshal(line, &e) != nil || e.Event == "" {
				continue
			}
			write([]byte("event: " + e.Event + "\ndata: " + string(e.Data) + "\n\n"))
		case err := <-readErr:
			if err != nil {
				return fail("KernelDied", "the python process of this context ended; create the context again")
			}
			for {
				select {
				case line := <-lines:
					var e ev
					if json.Unmarshal(line, &e) == nil && e.Event != "" {
						write([]byte("event: " + e.Event + "\ndata: " + string(e.Data) + "\n\n"))
					}
					continue
				default:
				}
				break
			}
			return werr
		case <-deadline.C:
			return fail("TimeoutError", "the kernel did not finish in time and was stopped; its state is lost")
		}
	}
}

// contextInterrupt raises KeyboardInterrupt in the execution a context is running, as a
// notebook's interrupt does: the caller gave up on it. The kernel and its state stay.
func (b *localBox) contextInterrupt(req *wire.Request, p []string) *wire.Response {
	b.mu.Lock()
	k, ok := b.kernels[p[0]]
	b.mu.Unlock()
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "context not found")
	}
	// The signal is repeated until the execution has ended: one that lands before the
	// kernel has picked the code up is ignored there. Answered once the kernel is free.
	interrupted := false
	deadline := time.Now().Add(interruptGrace)
	for !k.busy.TryLock() {
		if time.Now().After(deadline) {
			return wire.ErrorResponse(http.StatusServiceUnavailable, "context %q did not stop in %v", k.id, interruptGrace)
		}
		interrupted = true
		k.proc.Signal(syscall.SIGINT)
		time.Sleep(100 * time.Millisecond)
	}
	k.busy.Unlock()
	return wire.JSONResponse(http.StatusOK, map[string]any{"context_id": k.id, "interrupted": interrupted})
}

func (b *localBox) dropKernel(k *kernelProc) {
	b.mu.Lock()
	if b.kernels[k.id] == k {
		delete(b.kernels, k.id)
	}
	b.mu.Unlock()
}
