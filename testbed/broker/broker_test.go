package broker_test

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"io"
	"net/http"
	"reflect"
	"strconv"
	"strings"
	"testing"
	"time"

	"corvane/testbed/broker"
	"corvane/testbed/platform/platformtest"
	"corvane/testbed/reqlog"
	"corvane/testbed/wire"
)

// The whole device path: TLS with a client certificate, upgrade, yamux, HTTP to the
// provisioner and the runtime, and CONNECT to a sandbox port.
func TestBrokerPathEndToEnd(t *testing.T) {
	tb := platformtest.Start(t, true)
	sess := platformtest.OpenTunnel(t, tb, "laptop")

	resp, data := platformtest.RoundTrip(t, sess, "POST", platformtest.ProvisionerURL+"/api/sandboxes", "dev",
		map[string]any{"sandbox_id": "sb1", "ttl_seconds": 600})
	platformtest.MustStatus(t, resp, data, http.StatusCreated)
	info := platformtest.DecodeJSON(t, data)
	url, _ := info["sandbox_url"].(string)
	if !strings.HasSuffix(url, ".sandbox.invalid") || info["sandbox_id"] != "sb1" || info["status"] != "running" {
		t.Fatalf("create answered %s", data)
	}

	resp, data = platformtest.RoundTrip(t, sess, "POST", url+"/v1/shell/exec", "dev", map[string]any{"command": "echo hi"})
	platformtest.MustStatus(t, resp, data, http.StatusOK)
	shell := platformtest.DecodeJSON(t, data)
	if shell["success"] != true || shell["data"].(map[string]any)["output"] != "hi\n" {
		t.Fatalf("exec answered %s", data)
	}

	port := platformtest.EchoServer(t, "hello\n")
	s, err := sess.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	defer s.Close()
	io.WriteString(s, "CONNECT sb1:"+itoa(port)+" HTTP/1.1\r\nHost: sb1:"+itoa(port)+"\r\nX-Cluster: dev\r\n\r\n")
	br := bufio.NewReader(s)
	head, err := platformtest.ReadAnswer(br)
	if err != nil || !strings.HasPrefix(head, "HTTP/1.1 200 ") {
		t.Fatalf("CONNECT answer %q, %v", head, err)
	}
	if line, _ := br.ReadString('\n'); line != "hello\n" {
		t.Fatalf("greeting %q", line)
	}
	io.WriteString(s, "ping\n")
	if line, _ := br.ReadString('\n'); line != "ping\n" {
		t.Fatalf("echo %q", line)
	}

	log := tb.Log().Get(reqlog.Filter{}, 0, 0)
	var comps []string
	for _, e := range log {
		comps = append(comps, e.Component)
	}
	if want := []string{"broker", "provisioner", "runtime", "connect"}; !reflect.DeepEqual(comps, want) {
		t.Fatalf("components %v, want %v", comps, want)
	}
	up := log[0]
	wantHeaders := []wire.Header{}
	for _, h := range [][2]string{{"Host", platformtest.BrokerAddr(tb)}, {"User-Agent", "qo-sandbox-tunnel/1"}, {"Content-Length", "0"},
		{"Connection", "close"}, {"X-Device-Id", "laptop"}, {"X-Tunnel-Role", "device"}} {
		wantHeaders = append(wantHeaders, wire.Header{Name: h[0], Value: h[1]})
	}
	if up.Method != "PUT" || up.Target != "/tunnel" || up.ClientCN != "device-laptop" || !reflect.DeepEqual(up.Headers, wantHeaders) {
		t.Fatalf("upgrade logged as %+v", up)
	}
	if log[2].Sandbox != "sb1" || log[1].Body == "" || log[1].ClientCN != "device-laptop" || log[1].Status != 201 ||
		up.Status != 200 || log[3].Status != 200 {
		t.Fatalf("log entries %+v", log[1:3])
	}
	if got := tb.Broker().Tunnels(); len(got) != 1 || got[0].Device != "laptop" {
		t.Fatalf("tunnels %+v", got)
	}
}

func itoa(n int) string { return strconv.Itoa(n) }

func TestBrokerWithoutTLS(t *testing.T) {
	tb := platformtest.Start(t, false)
	if !strings.HasPrefix(tb.Info().BrokerURL, "http://") {
		t.Fatalf("broker URL %s", tb.Info().BrokerURL)
	}
	sess := platformtest.OpenTunnel(t, tb, "box")
	resp, data := platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/sandboxes", "prod", nil)
	platformtest.MustStatus(t, resp, data, http.StatusOK)
	if got := platformtest.DecodeJSON(t, data); len(got["sandboxes"].([]any)) != 0 {
		t.Fatalf("list %s", data)
	}
}

// A connection without a device certificate never gets an answer.
func TestBrokerRequiresClientCertificate(t *testing.T) {
	tb := platformtest.Start(t, true)
	c, err := tls.Dial("tcp", platformtest.BrokerAddr(tb), &tls.Config{RootCAs: tb.PKI().Pool, ServerName: "127.0.0.1"})
	if err == nil {
		defer c.Close()
		io.WriteString(c, platformtest.UpgradeRequest(platformtest.BrokerAddr(tb), "x"))
		c.SetReadDeadline(time.Now().Add(5 * time.Second))
		if _, err = bufio.NewReader(c).ReadString('\n'); err == nil {
			t.Fatal("broker answered a client without certificate")
		}
	}
}

func TestUpgradeChecks(t *testing.T) {
	tb := platformtest.Start(t, true)
	cases := []struct {
		name, cert, request, want string
	}{
		{"device id of another certificate", "alice", platformtest.UpgradeRequest("h", "bob"), "HTTP/1.1 403 Forbidden"},
		{"missing role", "alice", "PUT /tunnel HTTP/1.1\r\nHost: h\r\nX-Device-Id: alice\r\n\r\n", "HTTP/1.1 400 Bad Request"},
		{"missing device id", "alice", "PUT /tunnel HTTP/1.1\r\nHost: h\r\nX-Tunnel-Role: device\r\n\r\n", "HTTP/1.1 400 Bad Request"},
		{"GET instead of PUT", "alice", "GET /tunnel HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			conn := platformtest.DialRaw(t, tb, platformtest.DeviceTLS(t, tb, c.cert))
			io.WriteString(conn, c.request)
			line, _ := bufio.NewReader(conn).ReadString('\n')
			if strings.TrimSpace(line) != c.want {
				t.Fatalf("status line %q, want %q", line, c.want)
			}
		})
	}
}

func TestClusterList(t *testing.T) {
	tb := platformtest.Start(t, true)
	tb.Broker().SetClusters([]broker.ClusterInfo{{ID: "a", Connected: true, ConnectedAgo: "3m"}, {ID: "b"}})
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: platformtest.DeviceTLS(t, tb, "x")}}
	resp, err := client.Get(tb.Info().BrokerURL + "/api/clusters")
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	want := `{"clusters":[{"id":"a","connected":true,"connected_ago":"3m"},{"id":"b","connected":false}]}` + "\n"
	if resp.StatusCode != 200 || string(data) != want {
		t.Fatalf("%d %s", resp.StatusCode, data)
	}
	if e := tb.Log().Get(reqlog.Filter{Path: "/api/clusters"}, 1, 0); len(e) != 1 || e[0].ClientCN != "device-x" {
		t.Fatalf("log %+v", e)
	}
}

func TestTunnelledRequestsNeedAKnownCluster(t *testing.T) {
	tb := platformtest.Start(t, true)
	tb.Broker().SetClusters([]broker.ClusterInfo{{ID: "dev", Connected: true}, {ID: "off"}})
	sess := platformtest.OpenTunnel(t, tb, "d")
	cases := []struct {
		cluster string
		status  int
	}{{"", 400}, {"nope", 404}, {"off", 503}, {"dev", 200}}
	for _, c := range cases {
		resp, data := platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/catalog", c.cluster, nil)
		platformtest.MustStatus(t, resp, data, c.status)
		if c.status >= 400 && platformtest.DecodeJSON(t, data)["message"] == "" {
			t.Fatalf("error without message: %s", data)
		}
	}
}

func TestConnectFailures(t *testing.T) {
	tb := platformtest.Start(t, false)
	sess := platformtest.OpenTunnel(t, tb, "d")
	cases := []struct{ name, target, want string }{
		{"nothing listening", "sb:1", "HTTP/1.1 502 Bad Gateway"},
		{"no port", "sb", "HTTP/1.1 400 Bad Request"},
		{"port out of range", "sb:70000", "HTTP/1.1 400 Bad Request"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			s, _ := sess.OpenStream()
			defer s.Close()
			io.WriteString(s, "CONNECT "+c.target+" HTTP/1.1\r\nHost: "+c.target+"\r\nX-Cluster: dev\r\n\r\n")
			line, _ := bufio.NewReader(s).ReadString('\n')
			if strings.TrimSpace(line) != c.want {
				t.Fatalf("got %q want %q", line, c.want)
			}
		})
	}
}

// The port map moves a sandbox port elsewhere on loopback.
func TestConnectFollowsPortMap(t *testing.T) {
	tb := platformtest.Start(t, false)
	port := platformtest.EchoServer(t, "mapped\n")
	tb.Broker().Ports().Set("web", 3000, "127.0.0.1:"+itoa(port))
	sess := platformtest.OpenTunnel(t, tb, "d")
	s, _ := sess.OpenStream()
	defer s.Close()
	io.WriteString(s, "CONNECT web:3000 HTTP/1.1\r\nHost: web:3000\r\nX-Cluster: dev\r\n\r\n")
	br := bufio.NewReader(s)
	if head, _ := platformtest.ReadAnswer(br); !strings.HasPrefix(head, "HTTP/1.1 200 ") || strings.Contains(head, "Content-Length") {
		t.Fatalf("answer %q", head)
	}
	if line, _ := br.ReadString('\n'); line != "mapped\n" {
		t.Fatalf("got %q", line)
	}
}

// Megabytes both ways through CONNECT: flow control on both sides of the stream holds.
func TestConnectCarriesLargeTransfers(t *testing.T) {
	tb := platformtest.Start(t, true)
	port := platformtest.EchoServer(t, "")
	sess := platformtest.OpenTunnel(t, tb, "d")
	s, _ := sess.OpenStream()
	defer s.Close()
	io.WriteString(s, "CONNECT sb:"+itoa(port)+" HTTP/1.1\r\nHost: sb:"+itoa(port)+"\r\nX-Cluster: dev\r\n\r\n")
	br := bufio.NewReader(s)
	if head, _ := platformtest.ReadAnswer(br); !strings.HasPrefix(head, "HTTP/1.1 200 ") {
		t.Fatalf("answer %q", head)
	}
	payload := make([]byte, 4<<20)
	for i := range payload {
		payload[i] = byte(i * 7)
	}
	go s.Write(payload)
	got := make([]byte, len(payload))
	if _, err := io.ReadFull(br, got); err != nil {
		t.Fatal(err)
	}
	if !bytes.Equal(got, payload) {
		t.Fatal("echoed bytes differ")
	}
}
