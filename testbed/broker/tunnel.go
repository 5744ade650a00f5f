package broker

import (
	"bufio"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"

	"corvane/testbed/exchange"
	"corvane/testbed/reqlog"
	"corvane/testbed/wire"
)

// upgrade answers a device's tunnel upgrade and serves its yamux session until it ends.
func (b *Broker) upgrade(c net.Conn, br *bufio.Reader, bw *bufio.Writer, req *wire.Request) {
	if !b.exchangeUpgrade(req, br, bw) {
		return
	}
	fault := b.faults.takeUpgrade()
	b.mu.Lock()
	b.nextTunnel++
	id := b.nextTunnel
	b.mu.Unlock()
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
	tc := &tunnelConn{Conn: c, br: br, faults: b.faults, closed: make(chan struct{}),
		answered: make(chan struct{})}
	sess, err := yamux.Server(tc, b.yamuxConfig())
	if err != nil {
		return
	}
	t := &tunnel{id: id, device: req.Header.Get("X-Device-Id"), cn: req.ClientCN, sess: sess, conn: tc,
		since: time.Now()}
	b.mu.Lock()
	b.tunnels[id] = t
	b.mu.Unlock()
	defer func() {
		b.mu.Lock()
		delete(b.tunnels, id)
		b.mu.Unlock()
		sess.Close()
	}()

	bw.WriteString(answer)
	if fault != nil && fault.Mode == "ping_after" {
		var ping [12]byte
		ping[1] = 2                              // ping
		binary.BigEndian.PutUint16(ping[2:4], 1) // SYN
		binary.BigEndian.PutUint32(ping[8:12], UpgradePingID)
		bw.Write(ping[:])
	}
	if bw.Flush() != nil {
		return
	}
	close(tc.answered)
	go func() {
		select {
		case <-sess.CloseChan():
		case <-b.cfg.Done:
		}
		tc.Close()
	}()
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go b.serveStream(t, s)
	}
}

// exchangeUpgrade logs the upgrade request and answers it when it is scripted, refused or
// not acceptable; it reports whether the session may start.
func (b *Broker) exchangeUpgrade(req *wire.Request, br *bufio.Reader, bw *bufio.Writer) bool {
	proceed := false
	b.cfg.Exchanger.Serve(reqlog.Broker, "", req, br, bw, nil, func(req *wire.Request) *wire.Response {
		if f := b.faults.peekRefusal(); f != nil {
			status := f.Status
			if status == 0 {
				status = http.StatusForbidden
			}
			body := f.Body
			if body == "" {
				body = "tunnel refused\n"
			}
			r := wire.TextResponse(status, body)
			r.Close = true
			return r
		}
		if role := req.Header.Get("X-Tunnel-Role"); role != "device" {
			return closing(wire.ErrorResponse(http.StatusBadRequest, "unknown tunnel role %q", role))
		}
		device := req.Header.Get("X-Device-Id")
		if device == "" {
			return closing(wire.ErrorResponse(http.StatusBadRequest, "missing X-Device-Id header"))
		}
		// A device may only speak for itself: its id must be the one its certificate names.
		if b.cfg.TLS != nil && req.ClientCN != "device-"+device {
			return closing(wire.ErrorResponse(http.StatusForbidden, "device %q does not match certificate %q", device, req.ClientCN))
		}
		proceed = true
		return nil
	})
	return proceed
}

func closing(r *wire.Response) *wire.Response {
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
func (b *Broker) Tunnels() []TunnelInfo {
	b.mu.Lock()
	defer b.mu.Unlock()
	out := []TunnelInfo{}
	for _, t := range b.tunnels {
		if t.sess.IsClosed() {
			continue
		}
		out = append(out, TunnelInfo{ID: t.id, Device: t.device, ClientCN: t.cn, Streams: t.sess.NumStreams(),
			Since: t.since.UTC().Format(time.RFC3339Nano), UpgradePingAcked: t.conn.upgradePingAcked.Load()})
	}
	return out
}

func (b *Broker) liveTunnels() []*tunnel {
	b.mu.Lock()
	defer b.mu.Unlock()
	out := []*tunnel{}
	for _, t := range b.tunnels {
		out = append(out, t)
	}
	return out
}

// DropTunnels cuts every live tunnel's TCP connection the way a dying broker would: no TLS
// close_notify, no yamux go-away; with reset, an RST instead of a FIN. It returns how many.
func (b *Broker) DropTunnels(reset bool) int {
	list := b.liveTunnels()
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

// SendGarbage writes bytes that are no yamux frame on every live tunnel, between two frames
// of the session's own, and returns how many tunnels got them.
func (b *Broker) SendGarbage(data []byte) int {
	n := 0
	for _, t := range b.liveTunnels() {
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

// GoAway tells every live session that the broker takes no new streams.
func (b *Broker) GoAway() int {
	list := b.liveTunnels()
	for _, t := range list {
		t.sess.GoAway()
	}
	return len(list)
}

// GoDown closes the broker's listener and live tunnels, and listens again on the same
// address after d: in between, connections are refused.
func (b *Broker) GoDown(d time.Duration) error {
	b.mu.Lock()
	if b.down {
		b.mu.Unlock()
		return errors.New("broker is already down")
	}
	b.down = true
	b.ln.Close()
	b.mu.Unlock()
	b.DropTunnels(false)
	go func() {
		select {
		case <-time.After(d):
		case <-b.cfg.Done:
			return
		}
		var ln net.Listener
		var err error
		// The port was ours a moment ago; retry briefly in case the kernel still holds it.
		for i := 0; i < 50; i++ {
			if ln, err = net.Listen("tcp", b.addr); err == nil {
				break
			}
			time.Sleep(20 * time.Millisecond)
		}
		b.mu.Lock()
		defer b.mu.Unlock()
		b.down = false
		if err != nil {
			fmt.Fprintf(os.Stderr, "corvane-testbed: broker cannot listen again on %s: %v\n", b.addr, err)
			return
		}
		select {
		case <-b.cfg.Done:
			ln.Close()
			return
		default:
		}
		b.ln = ln
		exchange.Accept(ln, b.cfg.TLS, b.serve)
	}()
	return nil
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
		if typ == 2 && flags&2 != 0 && binary.BigEndian.Uint32(c.hdr[8:12]) == UpgradePingID {
			c.upgradePingAcked.Store(true)
		}
		if typ == 0 {
			c.payloadLeft = binary.BigEndian.Uint32(c.hdr[8:12])
		}
		c.pending = append(c.pending[:0], c.hdr[:]...)
	}
}
