// Package control is the control plane: device enrollment, which turns an enrollment token
// and a certificate request into a device certificate and the broker's address.
package control

import (
	"bufio"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"net"
	"net/http"
	"strings"
	"sync"
	"time"

	"corvane/testbed/exchange"
	"corvane/testbed/pki"
	"corvane/testbed/reqlog"
	"corvane/testbed/wire"
)

// Tokens are the enrollment tokens the control plane accepts. The master token, from the
// command line or generated at start, may be used any number of times; tokens added
// through the admin API are used up after their count of enrollments.
type Tokens struct {
	mu     sync.Mutex
	master string
	uses   map[string]int
}

func randomToken() (string, error) {
	var b [16]byte
	if _, err := rand.Read(b[:]); err != nil {
		return "", err
	}
	return "enr-" + hex.EncodeToString(b[:]), nil
}

// NewTokens makes the token set; an empty master token gets a random value.
func NewTokens(master string) (*Tokens, error) {
	if master == "" {
		var err error
		if master, err = randomToken(); err != nil {
			return nil, err
		}
	}
	return &Tokens{master: master, uses: map[string]int{}}, nil
}

// Add makes token valid for uses enrollments; an empty token gets a random value.
func (t *Tokens) Add(token string, uses int) (string, error) {
	if token == "" {
		var err error
		if token, err = randomToken(); err != nil {
			return "", err
		}
	}
	if uses <= 0 {
		uses = 1
	}
	t.mu.Lock()
	t.uses[token] += uses
	t.mu.Unlock()
	return token, nil
}

// Master is the token accepted any number of times.
func (t *Tokens) Master() string { return t.master }

// use consumes one enrollment of token and reports whether it was valid.
func (t *Tokens) use(token string) bool {
	t.mu.Lock()
	defer t.mu.Unlock()
	if token != "" && token == t.master {
		return true
	}
	if t.uses[token] > 0 {
		t.uses[token]--
		if t.uses[token] == 0 {
			delete(t.uses, token)
		}
		return true
	}
	return false
}

// Plane answers enrollment requests.
type Plane struct {
	Tokens    *Tokens
	PKI       *pki.PKI
	BrokerURL func() string // handed to enrolled devices as bridge_url
	Exchanger *exchange.Exchanger
}

// Serve handles one connection to the control plane, over http or https alike.
func (p *Plane) Serve(c net.Conn, cn string) {
	p.Exchanger.Loop(c, cn, reqlog.Control, func(*wire.Request, *bufio.Reader, *bufio.Writer) (bool, func(*wire.Request) *wire.Response) {
		return false, p.handle
	})
}

func (p *Plane) handle(req *wire.Request) *wire.Response {
	if req.URL.Path != "/api/v1/enroll" {
		return wire.TextResponse(http.StatusNotFound, "404 page not found\n")
	}
	if req.Method != http.MethodPost {
		return wire.TextResponse(http.StatusMethodNotAllowed, "method not allowed\n")
	}
	var body struct {
		Token  string `json:"token"`
		CSRPEM string `json:"csr_pem"`
	}
	if err := json.Unmarshal(req.Body, &body); err != nil {
		return wire.TextResponse(http.StatusBadRequest, "invalid JSON body: "+err.Error()+"\n")
	}
	if strings.TrimSpace(body.CSRPEM) == "" {
		return wire.TextResponse(http.StatusBadRequest, "csr_pem is required\n")
	}
	// The CSR is checked before the token is spent, so a malformed request does not use up
	// a one-time token.
	csr, name, err := pki.CheckCSR(body.CSRPEM)
	if err != nil {
		return wire.TextResponse(http.StatusBadRequest, err.Error()+"\n")
	}
	if !p.Tokens.use(body.Token) {
		return wire.TextResponse(http.StatusUnauthorized, "invalid or used enrollment token\n")
	}
	certPEM, notAfter, err := p.PKI.SignDevice(csr.PublicKey, "device-"+name)
	if err != nil {
		return wire.TextResponse(http.StatusInternalServerError, err.Error()+"\n")
	}
	return wire.JSONResponse(http.StatusOK, map[string]string{
		"device_cert_pem": string(certPEM),
		"ca_cert_pem":     string(p.PKI.CAPEM),
		"bridge_url":      p.BrokerURL(),
		"expires_at":      notAfter.Format(time.RFC3339),
	})
}
