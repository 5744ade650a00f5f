package control_test

import (
	"bytes"
	"crypto"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/rsa"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"io"
	"net"
	"net/http"
	"strings"
	"testing"
	"time"

	"corvane/testbed/platform/platformtest"
	"corvane/testbed/reqlog"
)

func makeCSR(t *testing.T, key crypto.Signer, tmpl x509.CertificateRequest) string {
	t.Helper()
	der, err := x509.CreateCertificateRequest(rand.Reader, &tmpl, key)
	if err != nil {
		t.Fatal(err)
	}
	return string(pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE REQUEST", Bytes: der}))
}

func p256(t *testing.T) *ecdsa.PrivateKey {
	k, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	return k
}

func enroll(t *testing.T, baseURL string, client *http.Client, token, csr string) (int, []byte) {
	t.Helper()
	body, _ := json.Marshal(map[string]string{"token": token, "csr_pem": csr})
	resp, err := client.Post(baseURL+"/api/v1/enroll", "application/json", bytes.NewReader(body))
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, data
}

// Enrollment over https yields a certificate the broker accepts for that device.
func TestEnrollThenTunnel(t *testing.T) {
	tb := platformtest.Start(t, true)
	key := p256(t)
	csr := makeCSR(t, key, x509.CertificateRequest{Subject: pkix.Name{CommonName: "device-My.Box"}})
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: tb.PKI().Pool}}}
	status, data := enroll(t, tb.Info().ControlHTTPSURL, client, tb.Info().EnrollToken, csr)
	if status != 200 {
		t.Fatalf("%d %s", status, data)
	}
	var got struct {
		DeviceCertPEM string `json:"device_cert_pem"`
		CACertPEM     string `json:"ca_cert_pem"`
		BridgeURL     string `json:"bridge_url"`
		ExpiresAt     string `json:"expires_at"`
	}
	if err := json.Unmarshal(data, &got); err != nil {
		t.Fatal(err)
	}
	if got.BridgeURL != tb.Info().BrokerURL || got.CACertPEM != string(tb.PKI().CAPEM) {
		t.Fatalf("answer %s", data)
	}
	if exp, err := time.Parse(time.RFC3339, got.ExpiresAt); err != nil || exp.Before(time.Now().Add(24*time.Hour)) {
		t.Fatalf("expires_at %q", got.ExpiresAt)
	}
	block, _ := pem.Decode([]byte(got.DeviceCertPEM))
	cert, err := x509.ParseCertificate(block.Bytes)
	if err != nil {
		t.Fatal(err)
	}
	if _, err := cert.Verify(x509.VerifyOptions{Roots: tb.PKI().Pool,
		KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}); err != nil || cert.Subject.CommonName != "device-My.Box" {
		t.Fatalf("certificate %v: %v", cert.Subject, err)
	}

	keyDER, _ := x509.MarshalPKCS8PrivateKey(key)
	pair, err := tls.X509KeyPair([]byte(got.DeviceCertPEM), pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: keyDER}))
	if err != nil {
		t.Fatal(err)
	}
	c := platformtest.DialRaw(t, tb, &tls.Config{Certificates: []tls.Certificate{pair}, RootCAs: tb.PKI().Pool})
	io.WriteString(c, platformtest.UpgradeRequest(platformtest.BrokerAddr(tb), "My.Box"))
	buf := make([]byte, 16)
	io.ReadFull(c, buf)
	if !strings.HasPrefix(string(buf), "HTTP/1.1 200 OK") {
		t.Fatalf("upgrade answer %q", buf)
	}
}

func TestEnrollRefusals(t *testing.T) {
	tb := platformtest.Start(t, true)
	rsaKey, _ := rsa.GenerateKey(rand.Reader, 2048)
	p384, _ := ecdsa.GenerateKey(elliptic.P384(), rand.Reader)
	good := x509.CertificateRequest{Subject: pkix.Name{CommonName: "device-a"}}
	token := tb.Info().EnrollToken
	cases := []struct {
		name   string
		token  string
		csr    string
		status int
		body   string
	}{
		{"wrong token", "nope", makeCSR(t, p256(t), good), 401, "invalid or used enrollment token\n"},
		{"empty token", "", makeCSR(t, p256(t), good), 401, "invalid or used enrollment token\n"},
		{"not PEM", token, "garbage", 400, "csr_pem is not PEM\n"},
		{"empty CSR", token, "", 400, "csr_pem is required\n"},
		{"RSA key", token, makeCSR(t, rsaKey, good), 400, "CSR key must be ECDSA P-256\n"},
		{"P-384 key", token, makeCSR(t, p384, good), 400, "CSR key must be ECDSA P-256\n"},
		{"extra subject attribute", token, makeCSR(t, p256(t), x509.CertificateRequest{
			Subject: pkix.Name{CommonName: "device-a", Organization: []string{"x"}}}), 400, "CSR subject must hold only a common name\n"},
		{"alternative name", token, makeCSR(t, p256(t), x509.CertificateRequest{
			Subject: pkix.Name{CommonName: "device-a"}, DNSNames: []string{"a"}}), 400, "CSR must carry no extension\n"},
		{"no device prefix", token, makeCSR(t, p256(t), x509.CertificateRequest{
			Subject: pkix.Name{CommonName: "laptop"}}), 400, "CSR common name \"laptop\" does not start with device-\n"},
		{"empty device name", token, makeCSR(t, p256(t), x509.CertificateRequest{
			Subject: pkix.Name{CommonName: "device-"}}), 400, "device name is empty\n"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			status, data := enroll(t, tb.Info().ControlURL, http.DefaultClient, c.token, c.csr)
			if status != c.status || string(data) != c.body {
				t.Fatalf("%d %q, want %d %q", status, data, c.status, c.body)
			}
		})
	}
	if e := tb.Log().Get(reqlog.Filter{Component: reqlog.Control}, 0, 0); len(e) != len(cases) || e[0].Method != "POST" {
		t.Fatalf("logged %d control requests", len(e))
	}
}

// Admin-issued tokens are one-time, and a refused CSR does not spend them.
func TestEnrollTokensAreSpent(t *testing.T) {
	tb := platformtest.Start(t, false)
	token, _ := tb.Tokens().Add("", 1)
	if status, _ := enroll(t, tb.Info().ControlURL, http.DefaultClient, token, "garbage"); status != 400 {
		t.Fatalf("bad CSR status %d", status)
	}
	csr := makeCSR(t, p256(t), x509.CertificateRequest{Subject: pkix.Name{CommonName: "device-a"}})
	if status, data := enroll(t, tb.Info().ControlURL, http.DefaultClient, token, csr); status != 200 {
		t.Fatalf("first use %d %s", status, data)
	}
	if status, _ := enroll(t, tb.Info().ControlURL, http.DefaultClient, token, csr); status != 401 {
		t.Fatalf("second use %d", status)
	}
}

// The control plane keeps a connection for further requests, and the body framing leaves
// the next request intact.
func TestControlPlaneKeepAlive(t *testing.T) {
	tb := platformtest.Start(t, false)
	c, err := net.Dial("tcp", strings.TrimPrefix(tb.Info().ControlURL, "http://"))
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(5 * time.Second))
	io.WriteString(c, "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"+
		"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
	all, _ := io.ReadAll(c)
	if strings.Count(string(all), "HTTP/1.1 ") != 2 || !strings.Contains(string(all), "HTTP/1.1 404 Not Found") {
		t.Fatalf("%q", all)
	}
}
