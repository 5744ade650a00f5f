// Package exchange serves the testbed's HTTP/1.1 requests the same way whichever component
// receives them: a script installed by a test answers first, then the component's own
// handler; every request is logged once its body is read, before the answer is written.
package exchange

import (
	"bufio"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"time"

	"corvane/testbed/reqlog"
	"corvane/testbed/script"
	"corvane/testbed/wire"
)

// Exchanger holds what every exchange consults: the scripts, the log, and the end of the run.
type Exchanger struct {
	Log     *reqlog.Log
	Scripts *script.Scripts
	Trace   io.Writer       // when set, one line per answered request
	Done    <-chan struct{} // closed when the testbed stops
}

// Serve serves one request whose head has been read: script or handler, body, log,
// answer. It reports whether the connection may carry another request.
func (x *Exchanger) Serve(component, sandbox string, req *wire.Request, br *bufio.Reader, bw *bufio.Writer,
	closed <-chan struct{}, handle func(*wire.Request) *wire.Response) bool {
	path := req.Target
	if req.URL != nil && req.Method != "CONNECT" {
		path = req.URL.Path
	}
	sc := x.Scripts.Take(component, req.Method, path)
	if sc != nil && sc.Stall {
		x.Log.Add(component, sandbox, req, false, true)
		x.stall(closed)
		return false
	}
	if err := wire.ReadBody(br, req); err != nil {
		e := x.Log.Add(component, sandbox, req, false, sc != nil)
		x.Log.Annotate(e, func(e *reqlog.Entry) { e.Status = http.StatusBadRequest })
		wire.WriteResponse(bw, req, wire.TextResponse(http.StatusBadRequest, err.Error()+"\n"))
		return false
	}
	e := x.Log.Add(component, sandbox, req, true, sc != nil)
	var resp *wire.Response
	if sc != nil {
		resp = sc.Response()
	} else {
		resp = handle(req)
	}
	if resp == nil {
		// The handler takes the connection over: the tunnel upgrade, answered 200.
		x.Log.Annotate(e, func(e *reqlog.Entry) { e.Status = http.StatusOK })
		return true
	}
	x.Log.Annotate(e, func(e *reqlog.Entry) { e.Status = resp.Status })
	if x.Trace != nil {
		fmt.Fprintf(x.Trace, "corvane-testbed: %s %s %s -> %d\n", component, req.Method, req.Target, resp.Status)
	}
	if resp.Abort != "" && req.Abort != nil {
		if resp.BreakAfter >= 0 || resp.Raw != nil {
			wire.WriteResponse(bw, req, resp)
		} else if resp.Delay > 0 {
			time.Sleep(resp.Delay)
		}
		req.Abort(resp.Abort)
		return false
	}
	if err := wire.WriteResponse(bw, req, resp); err != nil {
		return false
	}
	return !resp.Close && !req.WantsClose() && resp.BodyFraming() != "close"
}

// stall holds a request unanswered, without reading, until the connection goes, the test
// releases stalled streams, or the testbed stops.
func (x *Exchanger) stall(closed <-chan struct{}) {
	select {
	case <-closed:
	case <-x.Scripts.Released():
	case <-x.Done:
	case <-time.After(10 * time.Minute):
	}
}

// Router looks at a request's head before its body is read. It either takes the
// connection over (handled), or names the handler the exchange answers with.
type Router func(req *wire.Request, br *bufio.Reader, bw *bufio.Writer) (handled bool, handle func(*wire.Request) *wire.Response)

// Loop is the request loop of a plain connection (control plane, broker's direct
// requests): keep-alive until the client asks to close.
func (x *Exchanger) Loop(c net.Conn, cn, component string, route Router) {
	br := bufio.NewReader(c)
	bw := bufio.NewWriter(c)
	for {
		req, err := wire.ReadHead(br)
		if err != nil {
			if !errors.Is(err, io.EOF) && !errors.Is(err, net.ErrClosed) {
				wire.WriteResponse(bw, nil, wire.TextResponse(http.StatusBadRequest, "malformed request: "+err.Error()+"\n"))
			}
			return
		}
		req.ClientCN = cn
		handled, handle := route(req, br, bw)
		if handled {
			return
		}
		if !x.Serve(component, "", req, br, bw, nil, handle) {
			return
		}
	}
}

// Accept accepts on ln and hands each connection, after the TLS handshake when cfg is set,
// to serve with the common name of the client's certificate.
func Accept(ln net.Listener, cfg *tls.Config, serve func(c net.Conn, cn string)) {
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				var ne net.Error
				if errors.As(err, &ne) && ne.Timeout() {
					continue
				}
				return
			}
			go func() {
				defer c.Close()
				cn := ""
				if cfg != nil {
					tc := tls.Server(c, cfg)
					tc.SetDeadline(time.Now().Add(10 * time.Second))
					if err := tc.Handshake(); err != nil {
						return
					}
					tc.SetDeadline(time.Time{})
					if peers := tc.ConnectionState().PeerCertificates; len(peers) > 0 {
						cn = peers[0].Subject.CommonName
					}
					c = tc
				}
				serve(c, cn)
			}()
		}
	}()
}
