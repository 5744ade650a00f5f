package admin_test

import (
	"crypto/tls"
	"net/http"
	"strings"
	"testing"
	"time"

	"corvane/testbed/platform/platformtest"
	"corvane/testbed/reqlog"
)

func TestAdminRequestLogFiltersAndWaits(t *testing.T) {
	tb := platformtest.Start(t, false)
	sess := platformtest.OpenTunnel(t, tb, "d")
	platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/catalog", "dev", nil)
	platformtest.RoundTrip(t, sess, "POST", platformtest.ProvisionerURL+"/api/sandboxes", "dev", map[string]string{"sandbox_id": "a"})

	_, got := platformtest.AdminDo(t, tb, "GET", "/admin/requests?component=provisioner&method=post", nil)
	list := got["requests"].([]any)
	if len(list) != 1 || list[0].(map[string]any)["path"] != "/api/sandboxes" {
		t.Fatalf("%v", got)
	}
	_, got = platformtest.AdminDo(t, tb, "GET", "/admin/requests?path_prefix=/api/", nil)
	if n := len(got["requests"].([]any)); n != 2 {
		t.Fatalf("prefix matched %d", n)
	}

	// A waiting read returns as soon as the request it waits for arrives.
	sent := make(chan struct{})
	go func() {
		defer close(sent)
		time.Sleep(100 * time.Millisecond)
		platformtest.RoundTrip(t, sess, "GET", platformtest.ProvisionerURL+"/api/sandboxes/a", "dev", nil)
	}()
	defer func() { <-sent }()
	start := time.Now()
	_, got = platformtest.AdminDo(t, tb, "GET", "/admin/requests?path=/api/sandboxes/a&min=1&wait_ms=5000", nil)
	if len(got["requests"].([]any)) != 1 || time.Since(start) > 4*time.Second {
		t.Fatalf("wait returned %v after %v", got, time.Since(start))
	}

	platformtest.AdminDo(t, tb, "DELETE", "/admin/requests", nil)
	if _, got = platformtest.AdminDo(t, tb, "GET", "/admin/requests", nil); len(got["requests"].([]any)) != 0 {
		t.Fatalf("log not cleared: %v", got)
	}
	if status, _ := platformtest.AdminDo(t, tb, "GET", "/admin/requests?min=x", nil); status != 400 {
		t.Fatalf("bad query accepted: %d", status)
	}
}

func TestAdminRejectsBadInput(t *testing.T) {
	tb := platformtest.Start(t, false)
	cases := []struct {
		method, path string
		body         any
	}{
		{"POST", "/admin/scripts", map[string]any{"component": "nope"}},
		{"POST", "/admin/scripts", map[string]any{"component": "runtime", "framing": "gzip"}},
		{"POST", "/admin/scripts", map[string]any{"component": "runtime", "body": "a", "json": 1}},
		{"POST", "/admin/scripts", map[string]any{"component": "runtime", "typo": 1}},
		{"POST", "/admin/faults/upgrade", map[string]any{"mode": "explode"}},
		{"POST", "/admin/faults/down", map[string]any{"ms": -1}},
		{"POST", "/admin/devices", map[string]any{"name": ""}},
		{"PUT", "/admin/ports", map[string]any{"sandbox": "s", "port": 0}},
		{"GET", "/admin/faults/drop", nil},
	}
	for _, c := range cases {
		status, got := platformtest.AdminDo(t, tb, c.method, c.path, c.body)
		if status < 400 || got["message"] == "" {
			t.Errorf("%s %s %v: %d %v", c.method, c.path, c.body, status, got)
		}
	}
	if len(tb.Scripts().List()) != 0 {
		t.Fatal("an invalid script was installed")
	}
}

func TestAdminDevicesClustersTunnelsAndReset(t *testing.T) {
	tb := platformtest.Start(t, true)
	_, dev := platformtest.AdminDo(t, tb, "POST", "/admin/devices", map[string]string{"name": "box"})
	pair, err := tls.X509KeyPair([]byte(dev["cert_pem"].(string)), []byte(dev["key_pem"].(string)))
	if err != nil || dev["common_name"] != "device-box" || dev["ca_pem"] != string(tb.PKI().CAPEM) {
		t.Fatalf("%v %v", dev, err)
	}
	platformtest.AdminDo(t, tb, "PUT", "/admin/clusters", map[string]any{"clusters": []map[string]any{{"id": "only", "connected": true}}})
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{
		Certificates: []tls.Certificate{pair}, RootCAs: tb.PKI().Pool}}}
	resp, err := client.Get(tb.Info().BrokerURL + "/api/clusters")
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	if ids := tb.Broker().ClusterIDs(); len(ids) != 1 || ids[0] != "only" {
		t.Fatalf("clusters %v", ids)
	}

	_, got := platformtest.AdminDo(t, tb, "GET", "/admin/tunnels?min=1&wait_ms=50", nil)
	if len(got["tunnels"].([]any)) != 0 {
		t.Fatalf("%v", got)
	}
	platformtest.OpenTunnel(t, tb, "box")
	_, got = platformtest.AdminDo(t, tb, "GET", "/admin/tunnels?min=1&wait_ms=2000", nil)
	if l := got["tunnels"].([]any); len(l) != 1 || l[0].(map[string]any)["client_cn"] != "device-box" {
		t.Fatalf("%v", got)
	}
	_, got = platformtest.AdminDo(t, tb, "POST", "/admin/faults/drop", nil)
	if got["dropped"] != float64(1) {
		t.Fatalf("%v", got)
	}

	_, sb := platformtest.AdminDo(t, tb, "POST", "/admin/sandboxes", map[string]any{"sandbox_id": "x"})
	sess := platformtest.OpenTunnel(t, tb, "box")
	resp, data := platformtest.RoundTrip(t, sess, "POST", sb["sandbox_url"].(string)+"/v1/shell/exec", "only", map[string]string{"command": "pwd"})
	platformtest.MustStatus(t, resp, data, 200)
	if status, got := platformtest.AdminDo(t, tb, "POST", "/admin/sandboxes", map[string]any{"runtime_class": "vm"}); status != 400 {
		t.Fatalf("%d %v", status, got)
	}

	_, tok := platformtest.AdminDo(t, tb, "POST", "/admin/tokens", map[string]any{"uses": 2})
	if !strings.HasPrefix(tok["token"].(string), "enr-") {
		t.Fatalf("%v", tok)
	}
	platformtest.AdminDo(t, tb, "POST", "/admin/scripts", []map[string]any{{"component": "runtime"}, {"component": "connect", "sticky": true}})
	platformtest.AdminDo(t, tb, "POST", "/admin/reset", nil)
	if len(tb.Scripts().List()) != 0 || len(tb.Log().Get(reqlog.Filter{}, 0, 0)) != 0 || len(tb.Broker().ClusterIDs()) != 2 {
		t.Fatal("reset left state behind")
	}
}
