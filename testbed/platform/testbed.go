// Package platform assembles the stand-in platform in one process: control plane, broker,
// provisioner and a sandbox runtime on 127.0.0.1, with the admin API beside them. Each role
// lives in a package of its own; this one only wires them together and owns their
// listeners.
package platform

import (
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"

	"corvane/testbed/admin"
	"corvane/testbed/broker"
	"corvane/testbed/canned"
	"corvane/testbed/control"
	"corvane/testbed/exchange"
	"corvane/testbed/pki"
	"corvane/testbed/provisioner"
	"corvane/testbed/reqlog"
	"corvane/testbed/sandbox"
	"corvane/testbed/script"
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
	EnrollToken      string          // empty: a random one
	KeepAlive        time.Duration   // the broker's yamux keep-alive period; 0: 15 s
	SandboxDomain    string          // empty: "sandbox.invalid"
	Runtime          sandbox.Runtime // nil: the canned runtime
	Trace            io.Writer       // when set, one line per answered request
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

// Testbed is one running stand-in platform.
type Testbed struct {
	opts    Options
	pki     *pki.PKI
	log     *reqlog.Log
	scripts *script.Scripts
	tokens  *control.Tokens
	broker  *broker.Broker
	prov    *provisioner.Provisioner
	runtime sandbox.Runtime

	controlLn, controlTLSLn, adminLn net.Listener
	admin                            *http.Server

	done      chan struct{}
	closeOnce sync.Once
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
	ca, err := pki.New(opts.StateDir)
	if err != nil {
		return nil, err
	}
	tb := &Testbed{
		opts:    opts,
		pki:     ca,
		log:     reqlog.New(),
		scripts: &script.Scripts{},
		done:    make(chan struct{}),
	}
	tb.tokens, err = control.NewTokens(opts.EnrollToken)
	if err != nil {
		return nil, err
	}
	ex := &exchange.Exchanger{Log: tb.log, Scripts: tb.scripts, Trace: opts.Trace, Done: tb.done}

	// The canned runtime's ports/wait dials through the broker, which routes to the runtime.
	tb.runtime = opts.Runtime
	if tb.runtime == nil {
		tb.runtime = canned.New(func(sb string, port int, timeout time.Duration) (net.Conn, error) {
			return tb.broker.DialSandbox(sb, port, timeout)
		})
	}
	tb.prov = provisioner.New(opts.SandboxDomain, tb.runtime)
	brokerCfg := broker.Config{KeepAlive: opts.KeepAlive, SandboxDomain: opts.SandboxDomain,
		Clusters: opts.Clusters, Exchanger: ex, Provisioner: tb.prov, Runtime: tb.runtime, Done: tb.done}
	if opts.BrokerTLS {
		brokerCfg.TLS = ca.BrokerTLS()
	}
	tb.broker = broker.New(brokerCfg)
	plane := &control.Plane{Tokens: tb.tokens, PKI: ca, Exchanger: ex,
		BrokerURL: func() string { return tb.Info().BrokerURL }}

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
	if tb.adminLn, err = listen(opts.AdminPort); err != nil {
		brokerLn.Close()
		return fail(fmt.Errorf("admin: %w", err))
	}

	exchange.Accept(tb.controlLn, nil, plane.Serve)
	exchange.Accept(tb.controlTLSLn, ca.ControlTLS(), plane.Serve)
	tb.broker.Serve(brokerLn)
	tb.admin = &http.Server{Handler: admin.Handler(admin.Deps{
		Info:        func() any { return tb.Info() },
		Log:         tb.log,
		Scripts:     tb.scripts,
		Broker:      tb.broker,
		Provisioner: tb.prov,
		PKI:         ca,
		Tokens:      tb.tokens,
		Reset:       tb.Reset,
	}), ReadHeaderTimeout: 10 * time.Second}
	go tb.admin.Serve(tb.adminLn)
	return tb, nil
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
		BrokerURL:       scheme + "://" + tb.broker.Addr(),
		AdminURL:        "http://" + tb.adminLn.Addr().String(),
		BrokerTLS:       tb.opts.BrokerTLS,
		StateDir:        tb.opts.StateDir,
		CACertPath:      tb.pki.CAPath,
		ServerCertPath:  tb.pki.ServerCertPath,
		ServerKeyPath:   tb.pki.ServerKeyPath,
		EnrollToken:     tb.tokens.Master(),
		Clusters:        tb.broker.ClusterIDs(),
		SandboxDomain:   tb.opts.SandboxDomain,
		PID:             os.Getpid(),
	}
}

// The roles, exposed for in-process tests (platformtest) that set up a fault or read
// state without the admin API.

// PKI is the certificate authority.
func (tb *Testbed) PKI() *pki.PKI { return tb.pki }

// Broker is the broker, with its faults, tunnels, clusters and port map.
func (tb *Testbed) Broker() *broker.Broker { return tb.broker }

// Scripts are the installed scripted answers.
func (tb *Testbed) Scripts() *script.Scripts { return tb.scripts }

// Log is the request log.
func (tb *Testbed) Log() *reqlog.Log { return tb.log }

// Tokens are the enrollment tokens.
func (tb *Testbed) Tokens() *control.Tokens { return tb.tokens }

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
		tb.broker.Close()
		if c, ok := tb.runtime.(interface{ Close() }); ok {
			c.Close()
		}
	})
}

// Reset returns the testbed to its state at start, apart from live tunnels and the CA:
// log, scripts, faults, sandboxes, catalog, clusters and port map.
func (tb *Testbed) Reset() {
	tb.log.Clear()
	tb.scripts.Remove(0)
	tb.broker.Faults().Reset()
	tb.scripts.Release()
	tb.prov.Reset()
	tb.broker.Ports().Clear()
	tb.broker.ResetClusters()
}
