package platform

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"net/http"
	"strings"
	"sync"
	"time"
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

func newTokens(master string) (*Tokens, error) {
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

func (tb *Testbed) handleControl(req *Request) *Response {
	if req.URL.Path != "/api/v1/enroll" {
		return textResponse(http.StatusNotFound, "404 page not found\n")
	}
	if req.Method != http.MethodPost {
		return textResponse(http.StatusMethodNotAllowed, "method not allowed\n")
	}
	var body struct {
		Token  string `json:"token"`
		CSRPEM string `json:"csr_pem"`
	}
	if err := json.Unmarshal(req.Body, &body); err != nil {
		return textResponse(http.StatusBadRequest, "invalid JSON body: "+err.Error()+"\n")
	}
	if strings.TrimSpace(body.CSRPEM) == "" {
		return textResponse(http.StatusBadRequest, "csr_pem is required\n")
	}
	// The CSR is checked before the token is spent, so a malformed request does not use up
	// a one-time token.
	csr, name, err := checkCSR(body.CSRPEM)
	if err != nil {
		return textResponse(http.StatusBadRequest, err.Error()+"\n")
	}
	if !tb.tokens.use(body.Token) {
		return textResponse(http.StatusUnauthorized, "invalid or used enrollment token\n")
	}
	certPEM, notAfter, err := tb.pki.signDevice(csr.PublicKey, "device-"+name)
	if err != nil {
		return textResponse(http.StatusInternalServerError, err.Error()+"\n")
	}
	return jsonResponse(http.StatusOK, map[string]string{
		"device_cert_pem": string(certPEM),
		"ca_cert_pem":     string(tb.pki.CAPEM),
		"bridge_url":      tb.Info().BrokerURL,
		"expires_at":      notAfter.Format(time.RFC3339),
	})
}
