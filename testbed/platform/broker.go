package platform

import (
	"bufio"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

// ClusterInfo is one entry of the broker's cluster list.
type ClusterInfo struct {
	ID           string `json:"id"`
	Connected    bool   `json:"connected"`
	ConnectedAgo string `json:"connected_ago,omitempty"`
}

const tunnelPath = "/tunnel"

// The settings a device session runs with; the broker side matches them so keep-alive and
// flow control behave the same in both directions.
func (tb *Testbed) yamuxConfig() *yamux.Config {
	return &yamux.Config{
		AcceptBacklog:          256,
		EnableKeepAlive:        true,
		KeepAliveInterval:      tb.opts.KeepAlive,
		ConnectionWriteTimeout: 60 * time.Second,
		MaxStreamWindowSize:    256 * 1024,
		LogOutput:              io.Discard,
	}
}

func (tb *Testbed) clusterIDs() []string {
	tb.clustersMu.Lock()
	defer tb.clustersMu.Unlock()
	ids := []string{}
	for _, c := range tb.clusters {
		ids = append(ids, c.ID)
	}
	return ids
}

// SetClusters replaces the clusters the broker serves.
func (tb *Testbed) SetClusters(list []ClusterInfo) {
	tb.clustersMu.Lock()
	tb.clusters = append([]ClusterInfo{}, list...)
	tb.clustersMu.Unlock()
}

// Clusters returns the clusters the broker serves.
func (tb *Testbed) Clusters() []ClusterInfo {
	tb.clustersMu.Lock()
	defer tb.clustersMu.Unlock()
	return append([]ClusterInfo{}, tb.clusters...)
}

// checkCluster refuses a tunnelled request whose X-Cluster names no cluster this broker
// serves; the broker cannot route it anywhere.
func (tb *Testbed) checkCluster(req *Request) *Response {
	values := req.Header.Values("X-Cluster")
	if len(values) == 0 || values[0] == "" {
		return errorResponse(http.StatusBadRequest, "missing X-Cluster header")
	}
	if len(values) > 1 {
		return errorResponse(http.StatusBadRequest, "more than one X-Cluster header")
	}
	for _, c := range tb.Clusters() {
		if c.ID == values[0] {
			if !c.Connected {
				return errorResponse(http.StatusServiceUnavailable, "cluster %q is not connected", values[0])
			}
			return nil
		}
	}
	return errorResponse(http.StatusNotFound, "unknown cluster %q", values[0])
}

// serveBroker handles one direct connection to the broker: the cluster list, or the
// tunnel upgrade after which the connection carries a yamux session.
func (tb *Testbed) serveBroker(c net.Conn, cn string) {
	tb.serveHTTP(c, cn, CompBroker, func(req *Request, br *bufio.Reader, bw *bufio.Writer) (bool, func(*Request) *Response) {
		if req.URL.Path == tunnelPath && req.Method == http.MethodPut {
			tb.upgrade(c, br, bw, req)
			return true, nil
		}
		return false, tb.handleBrokerDirect
	})
}

func (tb *Testbed) handleBrokerDirect(req *Request) *Response {
	switch {
	case req.URL.Path == "/api/clusters":
		if req.Method != http.MethodGet {
			return errorResponse(http.StatusMethodNotAllowed, "method %s not allowed", req.Method)
		}
		return jsonResponse(http.StatusOK, map[string]any{"clusters": tb.Clusters()})
	case req.URL.Path == tunnelPath:
		return errorResponse(http.StatusMethodNotAllowed, "the tunnel is opened with PUT")
	}
	return errorResponse(http.StatusNotFound, "no such broker endpoint: %s", req.URL.Path)
}

// UpgradeFault changes how the broker answers tunnel upgrades.
type UpgradeFault struct {
	// Mode: "refuse" (Status, default 403, with Body), "no_reason" (200 without a reason
	// phrase), "lf_only" (lines ending in LF), "ping_after" (a yamux ping in the same write
	// as the answer).
	Mode   string `json:"mode"`
	Status int    `json:"status,omitempty"`
	Body   string `json:"body,omitempty"`
	Sticky bool   `json:"sticky,omitempty"`
}

func (f *UpgradeFault) validate() error {
	switch f.Mode {
	case "refuse", "no_reason", "lf_only", "ping_after":
		return nil
	}
	return fmt.Errorf("unknown upgrade mode %q (refuse, no_reason, lf_only, ping_after)", f.Mode)
}

// upgradePingID marks the ping the broker sends with its upgrade answer.
const upgradePingID = 0x7e57

func (tb *Testbed) upgrade(c net.Conn, br *bufio.Reader, bw *bufio.Writer, req *Request) {
	if !tb.exchangeUpgrade(req, br, bw) {
		return
	}
	fault := tb.faults.takeUpgrade()
	tb.brokerMu.Lock()
	tb.nextTunnel++
	id := tb.nextTunnel
	tb.brokerMu.Unlock()
	var answer string
	switch {
	case fault != nil && fault.Mode == "no_reason":
		answer = fmt.Sprintf("HTTP/1.1 200\r\nX-Tunnel-Id: %d\r\n\r\n", id)
	case fault != nil && fault.Mode == "lf_only":
		answer = fmt.Sprintf("HTTP/1.1 200 OK\nX-Tunnel-Id: %d\n\n", id)
	default:
		answer = fmt.Sprintf("HTTP/1.1 200 OK\r\nX-Tunnel-Id: %d\r\n\r\n", id)
	}
	// The tunnel is registered before the device can see the answer, so a fault injected
	// right after a dial returns always finds it. The session writes nothing until the
	// answer is out.
	tc := &tunnelConn{Conn: c, br: br, faults: tb.faults, closed: make(chan struct{}),
		answered: make(chan struct{})}
	sess, err := yamux.Server(tc, tb.yamuxConfig())
	if err != nil {
		return
	}
	t := &tunnel{id: id, device: req.Header.Get("X-Device-Id"), cn: req.ClientCN, sess: sess, conn: tc,
		since: time.Now()}
	tb.brokerMu.Lock()
	tb.tunnels[id] = t
	tb.brokerMu.Unlock()
	defer func() {
		tb.brokerMu.Lock()
		delete(tb.tunnels, id)
		tb.brokerMu.Unlock()
		sess.Close()
	}()

	bw.WriteString(answer)
	if fault != nil && fault.Mode == "ping_after" {
		var ping [12]byte
		ping[1] = 2                              // ping
		binary.BigEndian.PutUint16(ping[2:4], 1) // SYN
		binary.BigEndian.PutUint32(ping[8:12], upgradePingID)
		bw.Write(ping[:])
	}
	if bw.Flush() != nil {
		return
	}
	close(tc.answered)
	go func() {
		select {
		case <-sess.CloseChan():
		case <-tb.done:
		}
		tc.Close()
	}()
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go tb.serveStream(t, s)
	}
}

// exchangeUpgrade logs the upgrade request and answers it when it is scripted, refused or
// not acceptable; it reports whether the session may start.
func (tb *Testbed) exchangeUpgrade(req *Request, br *bufio.Reader, bw *bufio.Writer) bool {
	proceed := false
	tb.exchange(CompBroker, "", req, br, bw, nil, func(req *Request) *Response {
		if f := tb.faults.peekRefusal(); f != nil {
			status := f.Status
			if status == 0 {
				status = http.StatusForbidden
			}
			body := f.Body
			if body == "" {
				body = "tunnel refused\n"
			}
			r := textResponse(status, body)
			r.Close = true
			return r
		}
		if role := req.Header.Get("X-Tunnel-Role"); role != "device" {
			return closing(errorResponse(http.StatusBadRequest, "unknown tunnel role %q", role))
		}
		device := req.Header.Get("X-Device-Id")
		if device == "" {
			return closing(errorResponse(http.StatusBadRequest, "missing X-Device-Id header"))
		}
		// A device may only speak for itself: its id must be the one its certificate names.
		if tb.opts.BrokerTLS && req.ClientCN != "device-"+device {
			return closing(errorResponse(http.StatusForbidden, "device %q does not match certificate %q", device, req.ClientCN))
		}
		proceed = true
		return nil
	})
	return proceed
}

func closing(r *Response) *Response {
	r.Close = true
	return r
}

// tunnel is one live device session.
type tunnel struct {
	id     int
	device string
	cn     string
	sess   *yamux.Session
	conn   *tunnelConn
	since  time.Time
}

// TunnelInfo describes a live tunnel for the admin API.
type TunnelInfo struct {
	ID       int    `json:"id"`
	Device   string `json:"device"`
	ClientCN string `json:"client_cn"`
	Streams  int    `json:"streams"`
	Since    string `json:"since"`
	// UpgradePingAcked: the device answered the ping of a ping_after upgrade.
	UpgradePingAcked bool `json:"upgrade_ping_acked"`
}

// Tunnels lists the live tunnels.
func (tb *Testbed) Tunnels() []TunnelInfo {
	tb.brokerMu.Lock()
	defer tb.brokerMu.Unlock()
	out := []TunnelInfo{}
	for _, t := range tb.tunnels {
		if t.sess.IsClosed() {
			continue
		}
		out = append(out, TunnelInfo{ID: t.id, Device: t.device, ClientCN: t.cn, Streams: t.sess.NumStreams(),
			Since: t.since.UTC().Format(time.RFC3339Nano), UpgradePingAcked: t.conn.upgradePingAcked.Load()})
	}
	return out
}

func (tb *Testbed) liveTunnels() []*tunnel {
	tb.brokerMu.Lock()
	defer tb.brokerMu.Unlock()
	out := []*tunnel{}
	for _, t := range tb.tunnels {
		out = append(out, t)
	}
	return out
}

// dropTunnels cuts every live tunnel's TCP connection the way a dying broker would: no TLS
// close_notify, no yamux go-away; with reset, an RST instead of a FIN. It returns how many.
func (tb *Testbed) dropTunnels(reset bool) int {
	list := tb.liveTunnels()
	for _, t := range list {
		t.drop(reset)
	}
	return len(list)
}

// drop cuts this tunnel's TCP connection under TLS and yamux alike.
func (t *tunnel) drop(reset bool) {
	raw := t.conn.Conn
	if tc, ok := raw.(*tls.Conn); ok {
		raw = tc.NetConn()
	}
	if tcp, ok := raw.(*net.TCPConn); ok && reset {
		tcp.SetLinger(0)
	}
	raw.Close()
	t.sess.Close()
}

// sendGarbage writes bytes that are no yamux frame on every live tunnel, between two frames
// of the session's own, and returns how many tunnels got them.
func (tb *Testbed) sendGarbage(data []byte) int {
	n := 0
	for _, t := range tb.liveTunnels() {
		if t.conn.inject(data) == nil {
			n++
		}
	}
	return n
}

// resetFrame is a yamux window update carrying RST for one stream: what a peer sends to
// abort the stream (this yamux has no call for it).
func resetFrame(id uint32) []byte {
	var f [12]byte
	f[1] = 1                               // window update
	binary.BigEndian.PutUint16(f[2:4], 8)  // RST
	binary.BigEndian.PutUint32(f[4:8], id) // stream
	return f[:]
}

// goAway tells every live session that the broker takes no new streams.
func (tb *Testbed) goAway() int {
	list := tb.liveTunnels()
	for _, t := range list {
		t.sess.GoAway()
	}
	return len(list)
}

// goDown closes the broker's listener and live tunnels, and listens again on the same
// address after d: in between, connections are refused.
func (tb *Testbed) goDown(d time.Duration) error {
	tb.brokerMu.Lock()
	if tb.brokerDown {
		tb.brokerMu.Unlock()
		return errors.New("broker is already down")
	}
	tb.brokerDown = true
	tb.brokerLn.Close()
	tb.brokerMu.Unlock()
	tb.dropTunnels(false)
	go func() {
		select {
		case <-time.After(d):
		case <-tb.done:
			return
		}
		var ln net.Listener
		var err error
		// The port was ours a moment ago; retry briefly in case the kernel still holds it.
		for i := 0; i < 50; i++ {
			if ln, err = net.Listen("tcp", tb.brokerAddr); err == nil {
				break
			}
			time.Sleep(20 * time.Millisecond)
		}
		tb.brokerMu.Lock()
		defer tb.brokerMu.Unlock()
		tb.brokerDown = false
		if err != nil {
			fmt.Fprintf(errWriter, "corvane-testbed: broker cannot listen again on %s: %v\n", tb.brokerAddr, err)
			return
		}
		select {
		case <-tb.done:
			ln.Close()
			return
		default:
		}
		tb.brokerLn = ln
		tb.serveLoop(ln, tb.brokerTLSConfig(), tb.serveBroker)
	}()
	return nil
}

// serveStream serves the one request a device sends on a stream, then closes the stream.
func (tb *Testbed) serveStream(t *tunnel, s *yamux.Stream) {
	defer s.Close()
	br := bufio.NewReaderSize(s, 4096)
	bw := bufio.NewWriterSize(s, 32*1024)
	req, err := readHead(br)
	if err != nil {
		if !errors.Is(err, io.EOF) {
			writeResponse(bw, nil, textResponse(http.StatusBadRequest, "malformed request: "+err.Error()+"\n"))
		}
		return
	}
	req.ClientCN, req.TunnelID = t.cn, t.id
	req.abort = func(kind string) {
		if kind == abortDrop {
			t.drop(false)
		} else {
			t.conn.inject(resetFrame(s.StreamID()))
		}
	}
	closed := t.sess.CloseChan()
	if req.Method == http.MethodConnect {
		tb.serveConnect(s, br, bw, req, closed)
		return
	}
	host := req.Host
	if h, _, err := net.SplitHostPort(host); err == nil {
		host = h
	}
	switch {
	case strings.HasSuffix(strings.ToLower(host), "."+tb.opts.SandboxDomain):
		sb := tb.prov.byHost(strings.ToLower(host))
		name := ""
		if sb != nil {
			name = sb.ID
		}
		tb.exchange(CompRuntime, name, req, br, bw, closed, func(req *Request) *Response {
			if r := tb.checkCluster(req); r != nil {
				return r
			}
			if sb == nil || tb.prov.byHost(strings.ToLower(host)) == nil {
				return errorResponse(http.StatusNotFound, "no sandbox at %s", host)
			}
			return tb.runtime.Handle(sb.Ref(), req)
		})
	case strings.HasPrefix(req.URL.Path, "/api/"):
		tb.exchange(CompProvisioner, "", req, br, bw, closed, func(req *Request) *Response {
			if r := tb.checkCluster(req); r != nil {
				return r
			}
			return tb.prov.Handle(req)
		})
	default:
		tb.exchange(CompBroker, "", req, br, bw, closed, func(req *Request) *Response {
			return errorResponse(http.StatusNotFound, "the broker routes nothing at %s%s", req.Host, req.URL.Path)
		})
	}
}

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

// SandboxDialer is a runtime whose sandboxes have ports of their own, reached through it
// rather than on 127.0.0.1.
type SandboxDialer interface {
	DialSandbox(sandbox string, port int, timeout time.Duration) (net.Conn, error)
}

func (tb *Testbed) dialSandbox(sandbox string, port int, timeout time.Duration) (net.Conn, error) {
	if d, ok := tb.runtime.(SandboxDialer); ok && !tb.ports.Mapped(sandbox, port) {
		return d.DialSandbox(sandbox, port, timeout)
	}
	return net.DialTimeout("tcp", tb.ports.Resolve(sandbox, port), timeout)
}

// serveConnect joins a stream to a sandbox port.
func (tb *Testbed) serveConnect(s *yamux.Stream, br *bufio.Reader, bw *bufio.Writer, req *Request, closed <-chan struct{}) {
	var target net.Conn
	connected := false
	keep := tb.exchange(CompConnect, "", req, br, bw, closed, func(req *Request) *Response {
		if r := tb.checkCluster(req); r != nil {
			return closing(r)
		}
		sandbox, portText, err := net.SplitHostPort(req.Target)
		port, perr := strconv.Atoi(portText)
		if err != nil || perr != nil || sandbox == "" || port < 1 || port > 65535 {
			return closing(errorResponse(http.StatusBadRequest, "CONNECT target %q is not sandbox:port", req.Target))
		}
		c, err := tb.dialSandbox(sandbox, port, 5*time.Second)
		if err != nil {
			return closing(errorResponse(http.StatusBadGateway, "sandbox %s port %d: %v", sandbox, port, err))
		}
		target, connected = c, true
		r := newResponse(http.StatusOK)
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
	case <-tb.done:
	}
}

// tunnelConn is the broker's end of a tunnel connection as yamux sees it. Reads come from
// the reader that parsed the upgrade request, and pass through a frame filter so that the
// faults can drop pings or stop reading altogether.
type tunnelConn struct {
	net.Conn
	br     *bufio.Reader
	faults *Faults

	closeOnce sync.Once
	closed    chan struct{}
	answered  chan struct{} // closed once the upgrade answer is on the wire

	// upgradePingAcked tells a test that the device answered the ping sent with the
	// upgrade answer, so it read the bytes that came behind the answer.
	upgradePingAcked atomic.Bool

	hdr         [12]byte
	pending     []byte
	payloadLeft uint32

	// What yamux writes is followed frame by frame, so that injected bytes (a reset, garbage)
	// land between two frames, never inside one. Guarded by wmu.
	wmu   sync.Mutex
	whdr  [12]byte
	whave int
	wbody uint32
}

func (c *tunnelConn) Close() error {
	c.closeOnce.Do(func() { close(c.closed) })
	return c.Conn.Close()
}

func (c *tunnelConn) Write(p []byte) (int, error) {
	select {
	case <-c.answered:
	case <-c.closed:
		return 0, net.ErrClosed
	}
	c.wmu.Lock()
	defer c.wmu.Unlock()
	n, err := c.Conn.Write(p)
	c.track(p[:n])
	return n, err
}

// track advances the outgoing frame position over bytes yamux has written.
func (c *tunnelConn) track(p []byte) {
	for len(p) > 0 {
		if c.wbody > 0 {
			k := c.wbody
			if uint32(len(p)) < k {
				k = uint32(len(p))
			}
			c.wbody -= k
			p = p[k:]
			continue
		}
		k := copy(c.whdr[c.whave:], p)
		c.whave += k
		p = p[k:]
		if c.whave == len(c.whdr) {
			c.whave = 0
			if c.whdr[1] == 0 { // data: the payload follows the header
				c.wbody = binary.BigEndian.Uint32(c.whdr[8:12])
			}
		}
	}
}

// inject writes bytes of its own between two of yamux's frames. yamux writes a frame's
// header and payload in separate writes from one goroutine, so a boundary comes soon.
func (c *tunnelConn) inject(p []byte) error {
	select {
	case <-c.answered:
	case <-c.closed:
		return net.ErrClosed
	}
	deadline := time.Now().Add(5 * time.Second)
	for {
		c.wmu.Lock()
		if c.whave == 0 && c.wbody == 0 {
			_, err := c.Conn.Write(p)
			c.wmu.Unlock()
			return err
		}
		c.wmu.Unlock()
		if time.Now().After(deadline) {
			return errors.New("no frame boundary within 5s")
		}
		time.Sleep(time.Millisecond)
	}
}

func (c *tunnelConn) Read(p []byte) (int, error) {
	for {
		if err := c.faults.waitReadable(c.closed); err != nil {
			return 0, err
		}
		if len(c.pending) > 0 {
			n := copy(p, c.pending)
			c.pending = c.pending[n:]
			return n, nil
		}
		if c.payloadLeft > 0 {
			if uint32(len(p)) > c.payloadLeft {
				p = p[:c.payloadLeft]
			}
			n, err := c.br.Read(p)
			c.payloadLeft -= uint32(n)
			if n > 0 {
				// Bytes read while a stall began are held back too.
				if werr := c.faults.waitReadable(c.closed); werr != nil {
					return 0, werr
				}
			}
			return n, err
		}
		if _, err := io.ReadFull(c.br, c.hdr[:]); err != nil {
			return 0, err
		}
		typ, flags := c.hdr[1], binary.BigEndian.Uint16(c.hdr[2:4])
		if typ == 2 && flags&1 != 0 && c.faults.pingsIgnored() {
			continue // the broker acts as if the ping never came
		}
		if typ == 2 && flags&2 != 0 && binary.BigEndian.Uint32(c.hdr[8:12]) == upgradePingID {
			c.upgradePingAcked.Store(true)
		}
		if typ == 0 {
			c.payloadLeft = binary.BigEndian.Uint32(c.hdr[8:12])
		}
		c.pending = append(c.pending[:0], c.hdr[:]...)
	}
}

// Faults holds the broker's injected misbehaviour.
type Faults struct {
	mu        sync.Mutex
	upgrade   *UpgradeFault
	noPings   bool
	stalled   bool
	changed   chan struct{}
	releaseCh chan struct{}
}

func newFaults() *Faults {
	return &Faults{changed: make(chan struct{}), releaseCh: make(chan struct{})}
}

func (f *Faults) notify() {
	close(f.changed)
	f.changed = make(chan struct{})
}

// SetUpgrade installs (or with nil removes) an upgrade fault.
func (f *Faults) SetUpgrade(u *UpgradeFault) {
	f.mu.Lock()
	f.upgrade = u
	f.mu.Unlock()
}

// peekRefusal returns the refusal fault, consuming it unless it is sticky.
func (f *Faults) peekRefusal() *UpgradeFault {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.upgrade == nil || f.upgrade.Mode != "refuse" {
		return nil
	}
	u := *f.upgrade
	if !u.Sticky {
		f.upgrade = nil
	}
	return &u
}

// takeUpgrade returns the answer-shaping fault, consuming it unless it is sticky.
func (f *Faults) takeUpgrade() *UpgradeFault {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.upgrade == nil || f.upgrade.Mode == "refuse" {
		return nil
	}
	u := *f.upgrade
	if !u.Sticky {
		f.upgrade = nil
	}
	return &u
}

// SetPings makes every tunnel answer pings or ignore them.
func (f *Faults) SetPings(answer bool) {
	f.mu.Lock()
	f.noPings = !answer
	f.mu.Unlock()
}

func (f *Faults) pingsIgnored() bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.noPings
}

// SetStalled stops (or resumes) reading on every tunnel connection.
func (f *Faults) SetStalled(stalled bool) {
	f.mu.Lock()
	f.stalled = stalled
	f.notify()
	f.mu.Unlock()
}

// waitReadable blocks while tunnel reads are stalled.
func (f *Faults) waitReadable(closed <-chan struct{}) error {
	for {
		f.mu.Lock()
		stalled, changed := f.stalled, f.changed
		f.mu.Unlock()
		if !stalled {
			return nil
		}
		select {
		case <-changed:
		case <-closed:
			return net.ErrClosed
		}
	}
}

// ReleaseStreams lets every request held by a stall script go.
func (f *Faults) ReleaseStreams() {
	f.mu.Lock()
	close(f.releaseCh)
	f.releaseCh = make(chan struct{})
	f.mu.Unlock()
}

func (f *Faults) streamReleased() <-chan struct{} {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.releaseCh
}

// Reset clears every fault and releases held streams.
func (f *Faults) Reset() {
	f.mu.Lock()
	f.upgrade, f.noPings, f.stalled = nil, false, false
	f.notify()
	f.mu.Unlock()
	f.ReleaseStreams()
}
