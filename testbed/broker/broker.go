// Package broker is the platform's tunnel end: the cluster list, the tunnel upgrade, one
// yamux server session per device on the reference yamux, and the routing of each stream's
// request to the provisioner, a sandbox's runtime or a sandbox port (CONNECT). The faults a
// test injects into tunnels live here too.
package broker

import (
	"bufio"
	"crypto/tls"
	"errors"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	"corvane/testbed/exchange"
	"corvane/testbed/provisioner"
	"corvane/testbed/reqlog"
	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

// ClusterInfo is one entry of the broker's cluster list.
type ClusterInfo struct {
	ID           string `json:"id"`
	Connected    bool   `json:"connected"`
	ConnectedAgo string `json:"connected_ago,omitempty"`
}

const tunnelPath = "/tunnel"

// Config is what the broker is built from.
type Config struct {
	TLS           *tls.Config   // nil: plain http, the device known by X-Device-Id only
	KeepAlive     time.Duration // the yamux keep-alive period
	SandboxDomain string        // hosts under it go to sandboxes' runtimes
	Clusters      []string      // served, and connected, at start and after a reset
	Exchanger     *exchange.Exchanger
	Provisioner   *provisioner.Provisioner
	Runtime       sandbox.Runtime
	Done          <-chan struct{} // closed when the testbed stops
}

// Broker accepts devices' tunnels and serves what they carry.
type Broker struct {
	cfg    Config
	faults *Faults
	ports  *PortMap

	mu         sync.Mutex
	ln         net.Listener
	addr       string
	down       bool
	tunnels    map[int]*tunnel
	nextTunnel int

	clustersMu sync.Mutex
	clusters   []ClusterInfo
}

// New makes a broker; it serves once given its listener.
func New(cfg Config) *Broker {
	b := &Broker{cfg: cfg, faults: NewFaults(), ports: &PortMap{}, tunnels: map[int]*tunnel{}}
	b.ResetClusters()
	return b
}

// Serve starts accepting on ln, which stays the broker's address for good.
func (b *Broker) Serve(ln net.Listener) {
	b.mu.Lock()
	b.ln, b.addr = ln, ln.Addr().String()
	b.mu.Unlock()
	exchange.Accept(ln, b.cfg.TLS, b.serve)
}

// Addr is the address the broker listens on.
func (b *Broker) Addr() string { return b.addr }

// Close stops listening and cuts every tunnel.
func (b *Broker) Close() {
	b.mu.Lock()
	if b.ln != nil {
		b.ln.Close()
	}
	b.mu.Unlock()
	b.DropTunnels(false)
}

// Faults are the misbehaviour injected into tunnels.
func (b *Broker) Faults() *Faults { return b.faults }

// Ports says where sandboxes' ports live.
func (b *Broker) Ports() *PortMap { return b.ports }

// ResetClusters serves the clusters of the configuration again, all connected.
func (b *Broker) ResetClusters() {
	list := []ClusterInfo{}
	for _, c := range b.cfg.Clusters {
		list = append(list, ClusterInfo{ID: c, Connected: true})
	}
	b.SetClusters(list)
}

// The settings a device session runs with; the broker side matches them so keep-alive and
// flow control behave the same in both directions.
func (b *Broker) yamuxConfig() *yamux.Config {
	return &yamux.Config{
		AcceptBacklog:          256,
		EnableKeepAlive:        true,
		KeepAliveInterval:      b.cfg.KeepAlive,
		ConnectionWriteTimeout: 60 * time.Second,
		MaxStreamWindowSize:    256 * 1024,
		LogOutput:              io.Discard,
	}
}

// ClusterIDs names the clusters the broker serves.
func (b *Broker) ClusterIDs() []string {
	b.clustersMu.Lock()
	defer b.clustersMu.Unlock()
	ids := []string{}
	for _, c := range b.clusters {
		ids = append(ids, c.ID)
	}
	return ids
}

// SetClusters replaces the clusters the broker serves.
func (b *Broker) SetClusters(list []ClusterInfo) {
	b.clustersMu.Lock()
	b.clusters = append([]ClusterInfo{}, list...)
	b.clustersMu.Unlock()
}

// Clusters returns the clusters the broker serves.
func (b *Broker) Clusters() []ClusterInfo {
	b.clustersMu.Lock()
	defer b.clustersMu.Unlock()
	return append([]ClusterInfo{}, b.clusters...)
}

// checkCluster refuses a tunnelled request whose X-Cluster names no cluster this broker
// serves; the broker cannot route it anywhere.
func (b *Broker) checkCluster(req *wire.Request) *wire.Response {
	values := req.Header.Values("X-Cluster")
	if len(values) == 0 || values[0] == "" {
		return wire.ErrorResponse(http.StatusBadRequest, "missing X-Cluster header")
	}
	if len(values) > 1 {
		return wire.ErrorResponse(http.StatusBadRequest, "more than one X-Cluster header")
	}
	for _, c := range b.Clusters() {
		if c.ID == values[0] {
			if !c.Connected {
				return wire.ErrorResponse(http.StatusServiceUnavailable, "cluster %q is not connected", values[0])
			}
			return nil
		}
	}
	return wire.ErrorResponse(http.StatusNotFound, "unknown cluster %q", values[0])
}

// serveBroker handles one direct connection to the broker: the cluster list, or the
// tunnel upgrade after which the connection carries a yamux session.
func (b *Broker) serve(c net.Conn, cn string) {
	b.cfg.Exchanger.Loop(c, cn, reqlog.Broker, func(req *wire.Request, br *bufio.Reader, bw *bufio.Writer) (bool, func(*wire.Request) *wire.Response) {
		if req.URL.Path == tunnelPath && req.Method == http.MethodPut {
			b.upgrade(c, br, bw, req)
			return true, nil
		}
		return false, b.handleBrokerDirect
	})
}

func (b *Broker) handleBrokerDirect(req *wire.Request) *wire.Response {
	switch {
	case req.URL.Path == "/api/clusters":
		if req.Method != http.MethodGet {
			return wire.ErrorResponse(http.StatusMethodNotAllowed, "method %s not allowed", req.Method)
		}
		return wire.JSONResponse(http.StatusOK, map[string]any{"clusters": b.Clusters()})
	case req.URL.Path == tunnelPath:
		return wire.ErrorResponse(http.StatusMethodNotAllowed, "the tunnel is opened with PUT")
	}
	return wire.ErrorResponse(http.StatusNotFound, "no such broker endpoint: %s", req.URL.Path)
}

// serveStream serves the one request a device sends on a stream, then closes the stream.
func (b *Broker) serveStream(t *tunnel, s *yamux.Stream) {
	defer s.Close()
	br := bufio.NewReaderSize(s, 4096)
	bw := bufio.NewWriterSize(s, 32*1024)
	req, err := wire.ReadHead(br)
	if err != nil {
		if !errors.Is(err, io.EOF) {
			wire.WriteResponse(bw, nil, wire.TextResponse(http.StatusBadRequest, "malformed request: "+err.Error()+"\n"))
		}
		return
	}
	req.ClientCN, req.TunnelID = t.cn, t.id
	req.Abort = func(kind string) {
		if kind == wire.AbortDrop {
			t.drop(false)
		} else {
			t.conn.inject(resetFrame(s.StreamID()))
		}
	}
	closed := t.sess.CloseChan()
	if req.Method == http.MethodConnect {
		b.serveConnect(s, br, bw, req, closed)
		return
	}
	host := req.Host
	if h, _, err := net.SplitHostPort(host); err == nil {
		host = h
	}
	switch {
	case strings.HasSuffix(strings.ToLower(host), "."+b.cfg.SandboxDomain):
		sb, found := b.cfg.Provisioner.ByHost(strings.ToLower(host))
		name := ""
		if found {
			name = sb.ID
		}
		b.cfg.Exchanger.Serve(reqlog.Runtime, name, req, br, bw, closed, func(req *wire.Request) *wire.Response {
			if r := b.checkCluster(req); r != nil {
				return r
			}
			if _, still := b.cfg.Provisioner.ByHost(strings.ToLower(host)); !found || !still {
				return wire.ErrorResponse(http.StatusNotFound, "no sandbox at %s", host)
			}
			return b.cfg.Runtime.Handle(sb, req)
		})
	case strings.HasPrefix(req.URL.Path, "/api/"):
		b.cfg.Exchanger.Serve(reqlog.Provisioner, "", req, br, bw, closed, func(req *wire.Request) *wire.Response {
			if r := b.checkCluster(req); r != nil {
				return r
			}
			return b.cfg.Provisioner.Handle(req)
		})
	default:
		b.cfg.Exchanger.Serve(reqlog.Broker, "", req, br, bw, closed, func(req *wire.Request) *wire.Response {
			return wire.ErrorResponse(http.StatusNotFound, "the broker routes nothing at %s%s", req.Host, req.URL.Path)
		})
	}
}
