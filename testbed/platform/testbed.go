// Package platform is a local stand-in for the remote sandbox platform: control plane,
// broker, provisioner and sandbox runtimes in one process, with a loopback admin API that
// lets tests script answers, inject faults and read every request received. It is for
// tests and local development only.
package platform

import (
	"bufio"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"
)

// Options configure one testbed. Ports of 0 pick free ones.
type Options struct {
	StateDir         string
	ControlHTTPPort  int
	ControlHTTPSPort int
	BrokerPort       int
	AdminPort        int
	BrokerTLS        bool
	Clusters         []string
	EnrollToken      string        // empty: a random one
	KeepAlive        time.Duration // the broker's yamux keep-alive period; 0: 15 s
	SandboxDomain    string        // empty: "sandbox.invalid"
	Runtime          Runtime       // nil: the canned runtime
	Trace            io.Writer     // when set, one line per answered request
}

// Info is what the testbed announces on stdout once it is ready, and what GET /admin/info
// returns.
type Info struct {
	ControlURL      string   `json:"control_url"`
	ControlHTTPSURL string   `json:"control_https_url"`
	BrokerURL       string   `json:"broker_url"`
	AdminURL        string   `json:"admin_url"`
	BrokerTLS       bool     `json:"broker_tls"`
	StateDir        string   `json:"state_dir"`
	CACertPath      string   `json:"ca_cert_path"`
	ServerCertPath  string   `json:"server_cert_path"`
	ServerKeyPath   string   `json:"server_key_path"`
	EnrollToken     string   `json:"enroll_token"`
	Clusters        []string `json:"clusters"`
	SandboxDomain   string   `json:"sandbox_domain"`
	PID             int      `json:"pid"`
}

var errWriter io.Writer = os.Stderr

// Testbed is one running stand-in platform.
type Testbed struct {
	opts    Options
	pki     *PKI
	log     *RequestLog
	scripts *Scripts
	faults  *Faults
	prov    *Provisioner
	runtime Runtime
	tokens  *Tokens
	ports   *PortMap

	controlLn, controlTLSLn, adminLn net.Listener
	admin                            *http.Server

	brokerMu   sync.Mutex
	brokerLn   net.Listener
	brokerAddr string
	brokerDown bool
	tunnels    map[int]*tunnel
	nextTunnel int

	clustersMu sync.Mutex
	clusters   []ClusterInfo

	done      chan struct{}
	closeOnce sync.Once
	wg        sync.WaitGroup
}

// Start brings every component up on loopback.
func Start(opts Options) (*Testbed, error) {
	if opts.StateDir == "" {
		return nil, errors.New("state directory is required")
	}
	if err := os.MkdirAll(opts.StateDir, 0o700); err != nil {
		return nil, fmt.Errorf("create state dir: %w", err)
	}
	if opts.KeepAlive <= 0 {
		opts.KeepAlive = 15 * time.Second
	}
	if opts.SandboxDomain == "" {
		opts.SandboxDomain = "sandbox.invalid"
	}
	if opts.Clusters == nil {
		opts.Clusters = []string{"dev", "prod"}
	}
	pki, err := newPKI(opts.StateDir)
	if err != nil {
		return nil, err
	}
	tb := &Testbed{
		opts:    opts,
		pki:     pki,
		log:     newRequestLog(),
		scripts: &Scripts{},
		faults:  newFaults(),
		tunnels: map[int]*tunnel{},
		ports:   &PortMap{},
		done:    make(chan struct{}),
	}
	tb.tokens, err = newTokens(opts.EnrollToken)
	if err != nil {
		return nil, err
	}
	for _, c := range opts.Clusters {
		tb.clusters = append(tb.clusters, ClusterInfo{ID: c, Connected: true})
	}
	tb.runtime = opts.Runtime
	if tb.runtime == nil {
		tb.runtime = newCannedRuntime(tb.dialSandbox)
	}
	tb.prov = newProvisioner(opts.SandboxDomain, tb.runtime)

	listen := func(port int) (net.Listener, error) {
		return net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)))
	}
	fail := func(err error) (*Testbed, error) {
		tb.Close()
		return nil, err
	}
	if tb.controlLn, err = listen(opts.ControlHTTPPort); err != nil {
		return fail(fmt.Errorf("control plane: %w", err))
	}
	if tb.controlTLSLn, err = listen(opts.ControlHTTPSPort); err != nil {
		return fail(fmt.Errorf("control plane https: %w", err))
	}
	brokerLn, err := listen(opts.BrokerPort)
	if err != nil {
		return fail(fmt.Errorf("broker: %w", err))
	}
	tb.brokerLn, tb.brokerAddr = brokerLn, brokerLn.Addr().String()
	if tb.adminLn, err = listen(opts.AdminPort); err != nil {
		return fail(fmt.Errorf("admin: %w", err))
	}

	tb.serveLoop(tb.controlLn, nil, tb.serveControl)
	tb.serveLoop(tb.controlTLSLn, pki.controlTLS(), tb.serveControl)
	tb.serveLoop(brokerLn, tb.brokerTLSConfig(), tb.serveBroker)
	tb.admin = &http.Server{Handler: tb.adminHandler(), ReadHeaderTimeout: 10 * time.Second}
	tb.wg.Add(1)
	go func() {
		defer tb.wg.Done()
		tb.admin.Serve(tb.adminLn)
	}()
	return tb, nil
}

func (tb *Testbed) brokerTLSConfig() *tls.Config {
	if !tb.opts.BrokerTLS {
		return nil
	}
	return tb.pki.brokerTLS()
}

// Info describes the running testbed.
func (tb *Testbed) Info() Info {
	scheme := "http"
	if tb.opts.BrokerTLS {
		scheme = "https"
	}
	return Info{
		ControlURL:      "http://" + tb.controlLn.Addr().String(),
		ControlHTTPSURL: "https://" + tb.controlTLSLn.Addr().String(),
		BrokerURL:       scheme + "://" + tb.brokerAddr,
		AdminURL:        "http://" + tb.adminLn.Addr().String(),
		BrokerTLS:       tb.opts.BrokerTLS,
		StateDir:        tb.opts.StateDir,
		CACertPath:      tb.pki.CAPath,
		ServerCertPath:  tb.pki.ServerCertPath,
		ServerKeyPath:   tb.pki.ServerKeyPath,
		EnrollToken:     tb.tokens.master,
		Clusters:        tb.clusterIDs(),
		SandboxDomain:   tb.opts.SandboxDomain,
		PID:             os.Getpid(),
	}
}

// PKI exposes the certificate authority, for in-process tests.
func (tb *Testbed) PKI() *PKI { return tb.pki }

// Close stops every listener and tunnel.
func (tb *Testbed) Close() {
	tb.closeOnce.Do(func() {
		close(tb.done)
		for _, ln := range []net.Listener{tb.controlLn, tb.controlTLSLn, tb.adminLn} {
			if ln != nil {
				ln.Close()
			}
		}
		if tb.admin != nil {
			tb.admin.Close()
		}
		tb.brokerMu.Lock()
		if tb.brokerLn != nil {
			tb.brokerLn.Close()
		}
		tb.brokerMu.Unlock()
		tb.dropTunnels(false)
		if c, ok := tb.runtime.(interface{ Close() }); ok {
			c.Close()
		}
	})
}

// serveLoop accepts on ln and hands each connection, after the TLS handshake when cfg is
// set, to serve.
func (tb *Testbed) serveLoop(ln net.Listener, cfg *tls.Config, serve func(c net.Conn, cn string)) {
	tb.wg.Add(1)
	go func() {
		defer tb.wg.Done()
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

// exchange serves one request whose head has been read: script or handler, body, log,
// answer. It reports whether the connection may carry another request.
func (tb *Testbed) exchange(component, sandbox string, req *Request, br *bufio.Reader, bw *bufio.Writer,
	closed <-chan struct{}, handle func(*Request) *Response) bool {
	path := req.Target
	if req.URL != nil && req.Method != "CONNECT" {
		path = req.URL.Path
	}
	sc := tb.scripts.Take(component, req.Method, path)
	if sc != nil && sc.Stall {
		tb.logRequest(component, sandbox, req, false, true)
		tb.stall(closed)
		return false
	}
	if err := readBody(br, req); err != nil {
		e := tb.logRequest(component, sandbox, req, false, sc != nil)
		tb.log.Annotate(e, func(e *LogEntry) { e.Status = http.StatusBadRequest })
		writeResponse(bw, req, textResponse(http.StatusBadRequest, err.Error()+"\n"))
		return false
	}
	e := tb.logRequest(component, sandbox, req, true, sc != nil)
	var resp *Response
	if sc != nil {
		resp = sc.response()
	} else {
		resp = handle(req)
	}
	if resp == nil {
		// The handler takes the connection over: the tunnel upgrade, answered 200.
		tb.log.Annotate(e, func(e *LogEntry) { e.Status = http.StatusOK })
		return true
	}
	tb.log.Annotate(e, func(e *LogEntry) { e.Status = resp.Status })
	if tb.opts.Trace != nil {
		fmt.Fprintf(tb.opts.Trace, "corvane-testbed: %s %s %s -> %d\n", component, req.Method, req.Target, resp.Status)
	}
	if resp.Abort != "" && req.abort != nil {
		if resp.BreakAfter >= 0 || resp.Raw != nil {
			writeResponse(bw, req, resp)
		} else if resp.Delay > 0 {
			time.Sleep(resp.Delay)
		}
		req.abort(resp.Abort)
		return false
	}
	if err := writeResponse(bw, req, resp); err != nil {
		return false
	}
	return !resp.Close && !req.wantsClose() && resp.framing() != "close"
}

func (tb *Testbed) logRequest(component, sandbox string, req *Request, bodyRead, scripted bool) *LogEntry {
	return tb.log.Add(component, sandbox, req, bodyRead, scripted)
}

// stall holds a request unanswered, without reading, until the connection goes, the test
// releases stalled streams, or the testbed stops.
func (tb *Testbed) stall(closed <-chan struct{}) {
	select {
	case <-closed:
	case <-tb.faults.streamReleased():
	case <-tb.done:
	case <-time.After(10 * time.Minute):
	}
}

// serveHTTP is the request loop of a plain connection (control plane, broker's direct
// requests): keep-alive until the client asks to close.
func (tb *Testbed) serveHTTP(c net.Conn, cn, component string, route func(req *Request, br *bufio.Reader, bw *bufio.Writer) (handled bool, handle func(*Request) *Response)) {
	br := bufio.NewReader(c)
	bw := bufio.NewWriter(c)
	for {
		req, err := readHead(br)
		if err != nil {
			if !errors.Is(err, io.EOF) && !errors.Is(err, net.ErrClosed) {
				writeResponse(bw, nil, textResponse(http.StatusBadRequest, "malformed request: "+err.Error()+"\n"))
			}
			return
		}
		req.ClientCN = cn
		handled, handle := route(req, br, bw)
		if handled {
			return
		}
		if !tb.exchange(component, "", req, br, bw, nil, handle) {
			return
		}
	}
}

func (tb *Testbed) serveControl(c net.Conn, cn string) {
	tb.serveHTTP(c, cn, CompControl, func(*Request, *bufio.Reader, *bufio.Writer) (bool, func(*Request) *Response) {
		return false, tb.handleControl
	})
}
