package broker

import (
	"bufio"
	"io"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	"corvane/testbed/reqlog"
	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

// PortMap says where a sandbox's ports live; unmapped ports are the same port on
// 127.0.0.1.
type PortMap struct {
	mu sync.Mutex
	m  map[string]string // "sandbox:port" -> host:port
}

func (p *PortMap) key(sandbox string, port int) string { return sandbox + ":" + strconv.Itoa(port) }

// Set maps one sandbox port to a loopback address; an empty target removes the mapping.
func (p *PortMap) Set(sandbox string, port int, target string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.m == nil {
		p.m = map[string]string{}
	}
	if target == "" {
		delete(p.m, p.key(sandbox, port))
	} else {
		p.m[p.key(sandbox, port)] = target
	}
}

// Resolve returns the address behind a sandbox port.
func (p *PortMap) Resolve(sandbox string, port int) string {
	p.mu.Lock()
	defer p.mu.Unlock()
	if t, ok := p.m[p.key(sandbox, port)]; ok {
		return t
	}
	return net.JoinHostPort("127.0.0.1", strconv.Itoa(port))
}

// Mapped reports whether a sandbox port has an explicit mapping.
func (p *PortMap) Mapped(sandbox string, port int) bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	_, ok := p.m[p.key(sandbox, port)]
	return ok
}

// Clear drops every mapping.
func (p *PortMap) Clear() {
	p.mu.Lock()
	p.m = nil
	p.mu.Unlock()
}

// All returns a copy of the mappings.
func (p *PortMap) All() map[string]string {
	p.mu.Lock()
	defer p.mu.Unlock()
	out := map[string]string{}
	for k, v := range p.m {
		out[k] = v
	}
	return out
}

// DialSandbox reaches a sandbox's port: where the port map says, else through a runtime
// whose sandboxes have ports of their own, else the same port on 127.0.0.1.
func (b *Broker) DialSandbox(name string, port int, timeout time.Duration) (net.Conn, error) {
	if d, ok := b.cfg.Runtime.(sandbox.Dialer); ok && !b.ports.Mapped(name, port) {
		return d.DialSandbox(name, port, timeout)
	}
	return net.DialTimeout("tcp", b.ports.Resolve(name, port), timeout)
}

// serveConnect joins a stream to a sandbox port.
func (b *Broker) serveConnect(s *yamux.Stream, br *bufio.Reader, bw *bufio.Writer, req *wire.Request, closed <-chan struct{}) {
	var target net.Conn
	connected := false
	keep := b.cfg.Exchanger.Serve(reqlog.Connect, "", req, br, bw, closed, func(req *wire.Request) *wire.Response {
		if r := b.checkCluster(req); r != nil {
			return closing(r)
		}
		sandbox, portText, err := net.SplitHostPort(req.Target)
		port, perr := strconv.Atoi(portText)
		if err != nil || perr != nil || sandbox == "" || port < 1 || port > 65535 {
			return closing(wire.ErrorResponse(http.StatusBadRequest, "CONNECT target %q is not sandbox:port", req.Target))
		}
		c, err := b.DialSandbox(sandbox, port, 5*time.Second)
		if err != nil {
			return closing(wire.ErrorResponse(http.StatusBadGateway, "sandbox %s port %d: %v", sandbox, port, err))
		}
		target, connected = c, true
		r := wire.NewResponse(http.StatusOK)
		r.Reason = "Connection established"
		r.Framing = "none"
		return r
	})
	if !connected {
		// A scripted answer that did not close holds the stream until the device ends it.
		if keep {
			io.Copy(io.Discard, br)
		}
		return
	}
	defer target.Close()
	done := make(chan struct{}, 2)
	go func() {
		// Bytes the device sent right behind the CONNECT head are in br already.
		io.Copy(target, br)
		if tc, ok := target.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		done <- struct{}{}
	}()
	go func() {
		io.Copy(s, target)
		s.Close()
		done <- struct{}{}
	}()
	select {
	case <-done:
		<-done
	case <-closed:
	case <-b.cfg.Done:
	}
}
