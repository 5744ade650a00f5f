package broker_test

import (
	"bufio"
	"encoding/binary"
	"io"
	"net"
	"net/http"
	"strings"
	"testing"
	"time"

	"github.com/hashicorp/yamux"

	"corvane/testbed/broker"
	"corvane/testbed/platform/platformtest"
	"corvane/testbed/reqlog"
	"corvane/testbed/script"
	"corvane/testbed/wire"
)

func TestUpgradeFaults(t *testing.T) {
	tb := platformtest.Start(t, true)
	cases := []struct {
		fault    broker.UpgradeFault
		wantHead string
	}{
		{broker.UpgradeFault{Mode: "refuse", Body: "go away\n"}, "HTTP/1.1 403 Forbidden\r\n"},
		{broker.UpgradeFault{Mode: "refuse", Status: 503}, "HTTP/1.1 503 Service Unavailable\r\n"},
		{broker.UpgradeFault{Mode: "no_reason"}, "HTTP/1.1 200\r\nX-Tunnel-Id: "},
		{broker.UpgradeFault{Mode: "lf_only"}, "HTTP/1.1 200 OK\nX-Tunnel-Id: "},
	}
	for _, c := range cases {
		t.Run(c.fault.Mode, func(t *testing.T) {
			f := c.fault
			tb.Broker().Faults().SetUpgrade(&f)
			_, br := platformtest.RawUpgrade(t, tb, "d")
			head, err := platformtest.ReadAnswer(br)
			if err != nil || !strings.HasPrefix(head, c.wantHead) {
				t.Fatalf("answer %q (%v), want prefix %q", head, err, c.wantHead)
			}
			if c.fault.Body != "" {
				body, _ := io.ReadAll(br)
				if string(body) != c.fault.Body {
					t.Fatalf("body %q", body)
				}
			}
		})
	}
	// One-shot: the next upgrade is normal again.
	_, br := platformtest.RawUpgrade(t, tb, "d")
	if head, _ := platformtest.ReadAnswer(br); !strings.HasPrefix(head, "HTTP/1.1 200 OK\r\n") {
		t.Fatalf("fault outlived its one use: %q", head)
	}
}

// The ping travels in the same segment as the answer; the device must find it first.
func TestUpgradePingAfterAnswer(t *testing.T) {
	tb := platformtest.Start(t, false)
	tb.Broker().Faults().SetUpgrade(&broker.UpgradeFault{Mode: "ping_after"})
	c, br := platformtest.RawUpgrade(t, tb, "d")
	if head, err := platformtest.ReadAnswer(br); err != nil || !strings.HasPrefix(head, "HTTP/1.1 200 OK") {
		t.Fatalf("answer %q %v", head, err)
	}
	if br.Buffered() < 12 {
		t.Fatalf("only %d bytes arrived with the answer", br.Buffered())
	}
	var hdr [12]byte
	io.ReadFull(br, hdr[:])
	if hdr[1] != 2 || binary.BigEndian.Uint16(hdr[2:4]) != 1 || binary.BigEndian.Uint32(hdr[8:12]) != broker.UpgradePingID {
		t.Fatalf("frame % x is not a ping", hdr)
	}
	// A yamux client over the rest still works.
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(platformtest.Drained{Conn: c, R: io.MultiReader(strings.NewReader(string(hdr[:])), br)}, cfg)
	if err != nil {
		t.Fatal(err)
	}
	defer sess.Close()
	resp, data := platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/catalog?kind=skill", "dev", nil)
	platformtest.MustStatus(t, resp, data, 200)
	// The device answers the ping on a task of its own, so the answer may trail the request.
	deadline := time.Now().Add(5 * time.Second)
	for l := tb.Broker().Tunnels(); len(l) != 1 || !l[0].UpgradePingAcked; l = tb.Broker().Tunnels() {
		if time.Now().After(deadline) {
			t.Fatalf("ping answer not seen: %+v", l)
		}
		time.Sleep(10 * time.Millisecond)
	}
}

func TestDropAndGoAway(t *testing.T) {
	tb := platformtest.Start(t, false)
	sess := platformtest.OpenTunnel(t, tb, "d")
	if n := tb.Broker().GoAway(); n != 1 {
		t.Fatalf("goaway reached %d sessions", n)
	}
	// After a go-away the broker refuses new streams; the session itself stays up.
	deadline := time.Now().Add(5 * time.Second)
	for {
		s, err := sess.OpenStream()
		if err != nil {
			break
		}
		io.WriteString(s, "GET /api/catalog HTTP/1.1\r\nHost: x\r\nX-Cluster: dev\r\n\r\n")
		_, rerr := bufio.NewReader(s).ReadString('\n')
		s.Close()
		if rerr != nil {
			break
		}
		if time.Now().After(deadline) {
			t.Fatal("streams still accepted after go-away")
		}
		time.Sleep(10 * time.Millisecond)
	}
	if sess.IsClosed() {
		t.Fatal("go-away closed the session")
	}
	if n := tb.Broker().DropTunnels(false); n != 1 {
		t.Fatalf("dropped %d", n)
	}
	select {
	case <-sess.CloseChan():
	case <-time.After(5 * time.Second):
		t.Fatal("session survived the drop")
	}
}

func TestDownRefusesThenComesBack(t *testing.T) {
	tb := platformtest.Start(t, false)
	sess := platformtest.OpenTunnel(t, tb, "d")
	if err := tb.Broker().GoDown(300 * time.Millisecond); err != nil {
		t.Fatal(err)
	}
	<-sess.CloseChan()
	if c, err := net.Dial("tcp", platformtest.BrokerAddr(tb)); err == nil {
		c.Close()
		t.Fatal("broker accepted while down")
	}
	deadline := time.Now().Add(5 * time.Second)
	for {
		c, err := net.Dial("tcp", platformtest.BrokerAddr(tb))
		if err == nil {
			c.Close()
			break
		}
		if time.Now().After(deadline) {
			t.Fatal("broker did not come back")
		}
		time.Sleep(20 * time.Millisecond)
	}
	platformtest.OpenTunnel(t, tb, "d")
}

// With pings unanswered the device's keep-alive fails and its session ends, while requests
// still flow until then.
func TestIgnoredPingsEndTheDeviceSession(t *testing.T) {
	tb := platformtest.Start(t, false)
	tb.Broker().Faults().SetPings(false)
	c, br := platformtest.RawUpgrade(t, tb, "d")
	platformtest.ReadAnswer(br)
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	cfg.KeepAliveInterval = 50 * time.Millisecond
	cfg.ConnectionWriteTimeout = 200 * time.Millisecond
	sess, err := yamux.Client(platformtest.Drained{Conn: c, R: br}, cfg)
	if err != nil {
		t.Fatal(err)
	}
	defer sess.Close()
	resp, data := platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/catalog", "dev", nil)
	platformtest.MustStatus(t, resp, data, 200)
	if _, err := sess.Ping(); err == nil {
		t.Fatal("ping answered")
	}
	select {
	case <-sess.CloseChan():
	case <-time.After(5 * time.Second):
		t.Fatal("keep-alive did not end the session")
	}
	tb.Broker().Faults().SetPings(true)
	s2 := platformtest.OpenTunnel(t, tb, "d")
	if _, err := s2.Ping(); err != nil {
		t.Fatalf("ping after the fault: %v", err)
	}
}

func TestStalledConnectionDelaysEverything(t *testing.T) {
	tb := platformtest.Start(t, false)
	sess := platformtest.OpenTunnel(t, tb, "d")
	tb.Broker().Faults().SetStalled(true)
	done := make(chan int, 1)
	go func() {
		s, err := sess.OpenStream()
		if err != nil {
			done <- -1
			return
		}
		defer s.Close()
		io.WriteString(s, "GET /api/catalog HTTP/1.1\r\nHost: x\r\nX-Cluster: dev\r\n\r\n")
		resp, err := http.ReadResponse(bufio.NewReader(s), nil)
		if err != nil {
			done <- -1
			return
		}
		done <- resp.StatusCode
	}()
	select {
	case <-done:
		t.Fatal("answered while stalled")
	case <-time.After(200 * time.Millisecond):
	}
	tb.Broker().Faults().SetStalled(false)
	if got := <-done; got != 200 {
		t.Fatalf("status %d after release", got)
	}
}

// A stalled stream does not read, so a large upload runs out of window and blocks.
func TestStalledStreamStopsReading(t *testing.T) {
	tb := platformtest.Start(t, false)
	tb.Scripts().Add([]*script.Script{{Component: reqlog.Provisioner, Method: "POST", Path: "/api/sandboxes/x/secrets", Stall: true}})
	sess := platformtest.OpenTunnel(t, tb, "d")
	s, _ := sess.OpenStream()
	defer s.Close()
	body := strings.Repeat("v", 1<<20)
	written := make(chan error, 1)
	go func() {
		_, err := io.WriteString(s, "POST /api/sandboxes/x/secrets HTTP/1.1\r\nHost: x\r\nX-Cluster: dev\r\n"+
			"Content-Length: 1048576\r\n\r\n"+body)
		written <- err
	}()
	select {
	case <-written:
		t.Fatal("a 1 MiB body went through a stalled stream")
	case <-time.After(300 * time.Millisecond):
	}
	if e := tb.Log().Get(reqlog.Filter{Component: reqlog.Provisioner}, 1, time.Second); len(e) != 1 || e[0].BodyRead {
		t.Fatalf("log %+v", e)
	}
	tb.Scripts().Release()
	s.Close()
}

func TestScriptedAnswers(t *testing.T) {
	tb := platformtest.Start(t, false)
	brk := 10
	_, err := tb.Scripts().Add([]*script.Script{
		{Component: reqlog.Provisioner, Method: "POST", Path: "/api/sandboxes", Status: 429,
			JSON: []byte(`{"message":"quota exceeded"}`)},
		{Component: reqlog.Runtime, Path: "/v1/code/contexts/*", SSE: []wire.SSEEvent{
			wire.Event("stream", map[string]string{"name": "stdout", "text": "hi"}),
			{Raw: strPtr(": comment\r\nevent: reply\r\ndata: {\"status\":\"ok\"}\r\n\r\n")}}},
		{Component: reqlog.Provisioner, Method: "GET", Path: "/api/catalog", Body: strings.Repeat("x", 100), BreakAfter: &brk},
		{Component: reqlog.Provisioner, Method: "GET", Path: "/api/sandboxes", Status: 200, Body: "sticky", Sticky: true,
			NoReason: true, Framing: "close"},
	})
	if err != nil {
		t.Fatal(err)
	}
	sess := platformtest.OpenTunnel(t, tb, "d")

	resp, data := platformtest.RoundTrip(t, sess, "POST", platformtest.ProvisionerURL+"/api/sandboxes", "", map[string]any{"sandbox_id": "a"})
	if resp.StatusCode != 429 || string(data) != `{"message":"quota exceeded"}` || resp.Header.Get("Content-Type") != "application/json" {
		t.Fatalf("%d %q", resp.StatusCode, data)
	}
	// One-shot: the same request now reaches the provisioner.
	resp, data = platformtest.RoundTrip(t, sess, "POST", platformtest.ProvisionerURL+"/api/sandboxes", "dev", map[string]any{"sandbox_id": "a"})
	platformtest.MustStatus(t, resp, data, 201)

	resp, data = platformtest.RoundTrip(t, sess, "POST", "http://sb-1.sandbox.invalid/v1/code/contexts/c/exec", "dev", map[string]any{"code": "1"})
	want := "event: stream\ndata: {\"name\":\"stdout\",\"text\":\"hi\"}\n\n: comment\r\nevent: reply\r\ndata: {\"status\":\"ok\"}\r\n\r\n"
	if string(data) != want || resp.TransferEncoding[0] != "chunked" || resp.Header.Get("Content-Type") != "text/event-stream" {
		t.Fatalf("%q %v", data, resp.TransferEncoding)
	}

	s, _ := sess.OpenStream()
	io.WriteString(s, "GET /api/catalog HTTP/1.1\r\nHost: x\r\nX-Cluster: dev\r\n\r\n")
	resp, err = http.ReadResponse(bufio.NewReader(s), nil)
	if err != nil {
		t.Fatal(err)
	}
	if got, err := io.ReadAll(resp.Body); len(got) != 10 || err != io.ErrUnexpectedEOF {
		t.Fatalf("broken body: %d bytes, %v", len(got), err)
	}
	s.Close()

	for i := 0; i < 2; i++ {
		s, _ := sess.OpenStream()
		io.WriteString(s, "GET /api/sandboxes HTTP/1.1\r\nHost: x\r\n\r\n")
		raw, _ := io.ReadAll(s)
		s.Close()
		if !strings.HasPrefix(string(raw), "HTTP/1.1 200\r\n") || !strings.HasSuffix(string(raw), "\r\n\r\nsticky") {
			t.Fatalf("sticky answer %q", raw)
		}
	}
	if l := tb.Scripts().List(); len(l) != 1 || l[0].Used != 2 {
		t.Fatalf("scripts left %+v", l)
	}
}

func strPtr(s string) *string { return &s }

// A scripted CONNECT sends its data and closes at once, before the device reads it.
func TestConnectClosedWithDataPending(t *testing.T) {
	tb := platformtest.Start(t, false)
	tb.Scripts().Add([]*script.Script{{Component: reqlog.Connect, Path: "sb:5000", Body: "pending data", Close: true}})
	sess := platformtest.OpenTunnel(t, tb, "d")
	s, _ := sess.OpenStream()
	defer s.Close()
	io.WriteString(s, "CONNECT sb:5000 HTTP/1.1\r\nHost: sb:5000\r\nX-Cluster: dev\r\n\r\n")
	time.Sleep(50 * time.Millisecond)
	raw, err := io.ReadAll(s)
	if err != nil || !strings.HasPrefix(string(raw), "HTTP/1.1 200 OK\r\n") || !strings.HasSuffix(string(raw), "\r\n\r\npending data") ||
		strings.Contains(string(raw), "Content-Length") {
		t.Fatalf("%q %v", raw, err)
	}
}

// A drop cuts the TCP connection under TLS, with a FIN or an RST.
func TestDropCutsTLSTunnels(t *testing.T) {
	tb := platformtest.Start(t, true)
	for _, reset := range []bool{false, true} {
		sess := platformtest.OpenTunnel(t, tb, "d")
		if n := tb.Broker().DropTunnels(reset); n != 1 {
			t.Fatalf("reset=%v: dropped %d", reset, n)
		}
		select {
		case <-sess.CloseChan():
		case <-time.After(5 * time.Second):
			t.Fatalf("reset=%v: session survived the drop", reset)
		}
		deadline := time.Now().Add(5 * time.Second)
		for len(tb.Broker().Tunnels()) != 0 && time.Now().Before(deadline) {
			time.Sleep(10 * time.Millisecond)
		}
		if len(tb.Broker().Tunnels()) != 0 {
			t.Fatalf("reset=%v: tunnel still listed", reset)
		}
	}
}

// Scripted answers that break the stream or the tunnel the way a failing broker would: raw
// bytes instead of an answer, a reset stream, a tunnel cut mid-answer; and garbage on the
// tunnel itself between two frames.
func TestStreamAndTunnelBreakage(t *testing.T) {
	tb := platformtest.Start(t, false)
	intp := func(n int) *int { return &n }
	raw := "HTTP/9.9 garbage\r\n\x00\x01"
	cases := []struct {
		name   string
		script script.Script
		// what the device reads on the stream, and whether the read ends in a reset
		want      string
		wantReset bool
		wantDrop  bool
	}{
		{"raw answer", script.Script{Raw: &raw}, raw, false, false},
		{"reset before any answer", script.Script{Reset: true}, "", true, false},
		{"reset mid-body", script.Script{Body: "0123456789", BreakAfter: intp(4), Reset: true},
			"HTTP/1.1 200 OK\r\n", true, false},
		{"tunnel dropped mid-body", script.Script{Body: "0123456789", BreakAfter: intp(4), DropTunnel: true},
			"HTTP/1.1 200 OK\r\n", false, true},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			sc := c.script
			sc.Component, sc.Method, sc.Path = reqlog.Provisioner, "GET", "/api/catalog"
			if _, err := tb.Scripts().Add([]*script.Script{&sc}); err != nil {
				t.Fatal(err)
			}
			sess := platformtest.OpenTunnel(t, tb, "d")
			s, err := sess.OpenStream()
			if err != nil {
				t.Fatal(err)
			}
			io.WriteString(s, "GET /api/catalog HTTP/1.1\r\nHost: x\r\nX-Cluster: dev\r\n\r\n")
			got, err := io.ReadAll(s)
			// The reference client throws away what it buffered once a reset arrives, so only
			// the other cases show what came before the break.
			if !c.wantReset && !strings.HasPrefix(string(got), c.want) {
				t.Fatalf("read %q, want prefix %q", got, c.want)
			}
			if c.wantDrop && !strings.HasSuffix(string(got), "\r\n\r\n0123") {
				t.Fatalf("read %q, want the head and 4 body bytes", got)
			}
			if c.wantReset != (err == yamux.ErrConnectionReset) {
				t.Fatalf("read ended with %v", err)
			}
			select {
			case <-sess.CloseChan():
				if !c.wantDrop {
					t.Fatal("the session ended with the stream")
				}
			case <-time.After(200 * time.Millisecond):
				if c.wantDrop {
					t.Fatal("the tunnel outlived drop_tunnel")
				}
			}
		})
	}

	t.Run("garbage on the tunnel", func(t *testing.T) {
		sess := platformtest.OpenTunnel(t, tb, "d")
		resp, data := platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/catalog", "dev", nil)
		platformtest.MustStatus(t, resp, data, 200)
		if code, body := platformtest.AdminDo(t, tb, "POST", "/admin/faults/garbage", nil); code != 200 || body["sessions"] != 1.0 {
			t.Fatalf("garbage: %d %v", code, body)
		}
		// The reference client reads a bad version and ends the session.
		select {
		case <-sess.CloseChan():
		case <-time.After(5 * time.Second):
			t.Fatal("the session survived garbage")
		}
	})

	if _, err := tb.Scripts().Add([]*script.Script{{Component: reqlog.Runtime, Reset: true, DropTunnel: true}}); err == nil {
		t.Fatal("reset and drop_tunnel together accepted")
	}
	if _, err := tb.Scripts().Add([]*script.Script{{Component: reqlog.Runtime, Raw: &raw, Body: "x"}}); err == nil {
		t.Fatal("raw with a body accepted")
	}
}
