// Package platformtest runs a whole testbed in the test's own process and speaks to it as a
// device does: certificates from its CA, the tunnel upgrade, a yamux client session, one
// request per stream. The roles' tests drive it through their public surface.
package platformtest

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"encoding/json"
	"io"
	"net"
	"net/http"
	"strings"
	"testing"
	"time"

	"github.com/hashicorp/yamux"

	"corvane/testbed/platform"
)

// Start runs a testbed in-process for one test.
func Start(t *testing.T, tlsOn bool) *platform.Testbed {
	t.Helper()
	tb, err := platform.Start(platform.Options{StateDir: t.TempDir(), BrokerTLS: tlsOn, KeepAlive: 15 * time.Second})
	if err != nil {
		t.Fatalf("start: %v", err)
	}
	t.Cleanup(tb.Close)
	return tb
}

// DeviceTLS builds what a device presents: its certificate, trusting the testbed CA.
func DeviceTLS(t *testing.T, tb *platform.Testbed, name string) *tls.Config {
	t.Helper()
	certPEM, keyPEM, _, err := tb.PKI().IssueDevice(name)
	if err != nil {
		t.Fatal(err)
	}
	pair, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		t.Fatal(err)
	}
	return &tls.Config{Certificates: []tls.Certificate{pair}, RootCAs: tb.PKI().Pool, ServerName: "127.0.0.1"}
}

func BrokerAddr(tb *platform.Testbed) string {
	u := tb.Info().BrokerURL
	return u[strings.Index(u, "://")+3:]
}

// DialRaw opens the broker connection, with TLS when the broker speaks it.
func DialRaw(t *testing.T, tb *platform.Testbed, cfg *tls.Config) net.Conn {
	t.Helper()
	var c net.Conn
	var err error
	if tb.Info().BrokerTLS {
		c, err = tls.Dial("tcp", BrokerAddr(tb), cfg)
	} else {
		c, err = net.Dial("tcp", BrokerAddr(tb))
	}
	if err != nil {
		t.Fatalf("dial broker: %v", err)
	}
	t.Cleanup(func() { c.Close() })
	return c
}

// UpgradeRequest is the upgrade exactly as a device writes it.
func UpgradeRequest(host, device string) string {
	return "PUT /tunnel HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: qo-sandbox-tunnel/1\r\nContent-Length: 0\r\n" +
		"Connection: close\r\nX-Device-Id: " + device + "\r\nX-Tunnel-Role: device\r\n\r\n"
}

// ReadAnswer reads an upgrade answer head the lenient way a device does: lines up to an
// empty one, with CR LF or LF.
func ReadAnswer(br *bufio.Reader) (string, error) {
	var head strings.Builder
	for {
		line, err := br.ReadString('\n')
		if err != nil {
			return head.String(), err
		}
		head.WriteString(line)
		if line == "\r\n" || line == "\n" {
			return head.String(), nil
		}
	}
}

// Drained hands yamux the bytes that came behind the upgrade answer first.
type Drained struct {
	net.Conn
	R io.Reader
}

func (d Drained) Read(p []byte) (int, error) { return d.R.Read(p) }

// OpenTunnel dials, upgrades and starts the device's yamux client session.
func OpenTunnel(t *testing.T, tb *platform.Testbed, device string) *yamux.Session {
	t.Helper()
	c := DialRaw(t, tb, DeviceTLS(t, tb, device))
	if _, err := io.WriteString(c, UpgradeRequest(BrokerAddr(tb), device)); err != nil {
		t.Fatal(err)
	}
	br := bufio.NewReaderSize(c, 4096)
	head, err := ReadAnswer(br)
	if err != nil {
		t.Fatalf("read upgrade answer: %v (%q)", err, head)
	}
	if !strings.Contains(strings.SplitN(head, "\n", 2)[0], " 200 ") {
		t.Fatalf("upgrade refused: %q", head)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(Drained{Conn: c, R: br}, cfg)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { sess.Close() })
	return sess
}

// RoundTrip sends one request on a fresh stream and reads the answer whole.
func RoundTrip(t *testing.T, sess *yamux.Session, method, url, cluster string, body any) (*http.Response, []byte) {
	t.Helper()
	var rd io.Reader
	if body != nil {
		b, _ := json.Marshal(body)
		rd = bytes.NewReader(b)
	}
	req, err := http.NewRequest(method, url, rd)
	if err != nil {
		t.Fatal(err)
	}
	if body != nil {
		req.Header.Set("Content-Type", "application/json")
	}
	if cluster != "" {
		req.Header.Set("X-Cluster", cluster)
	}
	s, err := sess.OpenStream()
	if err != nil {
		t.Fatalf("open stream: %v", err)
	}
	defer s.Close()
	if err := req.Write(s); err != nil {
		t.Fatalf("write request: %v", err)
	}
	resp, err := http.ReadResponse(bufio.NewReaderSize(s, 4096), req)
	if err != nil {
		t.Fatalf("read response: %v", err)
	}
	data, err := io.ReadAll(resp.Body)
	if err != nil {
		t.Fatalf("read body of %s %s: %v", method, url, err)
	}
	return resp, data
}

const ProvisionerURL = "http://provisioner.corvane.invalid"

func DecodeJSON(t *testing.T, data []byte) map[string]any {
	t.Helper()
	var m map[string]any
	if err := json.Unmarshal(data, &m); err != nil {
		t.Fatalf("decode %q: %v", data, err)
	}
	return m
}

// EchoServer is a sandbox port: it echoes what it receives, after an optional greeting.
func EchoServer(t *testing.T, greeting string) int {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				io.WriteString(c, greeting)
				io.Copy(c, c)
			}()
		}
	}()
	return ln.Addr().(*net.TCPAddr).Port
}

func AdminDo(t *testing.T, tb *platform.Testbed, method, path string, body any) (int, map[string]any) {
	t.Helper()
	var rd io.Reader
	if body != nil {
		b, _ := json.Marshal(body)
		rd = bytes.NewReader(b)
	}
	req, _ := http.NewRequest(method, tb.Info().AdminURL+path, rd)
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatalf("admin %s %s: %v", method, path, err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	var m map[string]any
	if err := json.Unmarshal(data, &m); err != nil {
		t.Fatalf("admin %s %s answered %q", method, path, data)
	}
	return resp.StatusCode, m
}

func MustStatus(t *testing.T, resp *http.Response, data []byte, want int) {
	t.Helper()
	if resp.StatusCode != want {
		t.Fatalf("status %d, want %d; body %s", resp.StatusCode, want, data)
	}
}

// RawUpgrade sends the upgrade and returns the connection with its reader, unanswered.
func RawUpgrade(t *testing.T, tb *platform.Testbed, device string) (net.Conn, *bufio.Reader) {
	t.Helper()
	c := DialRaw(t, tb, DeviceTLS(t, tb, device))
	io.WriteString(c, UpgradeRequest(BrokerAddr(tb), device))
	return c, bufio.NewReaderSize(c, 4096)
}
