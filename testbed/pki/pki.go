// Package pki is the testbed's throwaway certificate authority: the server certificate every
// TLS listener presents, and the device certificates enrollment and the admin API issue.
package pki

import (
	"crypto"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/asn1"
	"encoding/pem"
	"errors"
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"strings"
	"time"
)

// deviceCertLifetime is how long an enrolled device certificate stays valid.
const deviceCertLifetime = 30 * 24 * time.Hour

// PKI is the throwaway certificate authority of one testbed run. Its key lives in memory
// only; the state directory receives the CA certificate and the server's key pair.
type PKI struct {
	caCert *x509.Certificate
	caKey  *ecdsa.PrivateKey
	CAPEM  []byte
	Server tls.Certificate
	Pool   *x509.CertPool

	CAPath         string
	ServerCertPath string
	ServerKeyPath  string
}

var oidCommonName = asn1.ObjectIdentifier{2, 5, 4, 3}

func newSerial() (*big.Int, error) {
	return rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 127))
}

// New creates the CA and a server certificate for 127.0.0.1 and localhost, and writes
// them under stateDir.
func New(stateDir string) (*PKI, error) {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, fmt.Errorf("generate CA key: %w", err)
	}
	serial, err := newSerial()
	if err != nil {
		return nil, err
	}
	now := time.Now()
	caTmpl := &x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: "corvane testbed CA", Organization: []string{"corvane testbed"}},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(365 * 24 * time.Hour),
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign | x509.KeyUsageDigitalSignature,
		BasicConstraintsValid: true,
		IsCA:                  true,
		MaxPathLenZero:        true,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTmpl, caTmpl, &caKey.PublicKey, caKey)
	if err != nil {
		return nil, fmt.Errorf("create CA certificate: %w", err)
	}
	caCert, _ := x509.ParseCertificate(caDER)
	p := &PKI{caCert: caCert, caKey: caKey, Pool: x509.NewCertPool()}
	p.CAPEM = pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
	p.Pool.AddCert(caCert)

	serverKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, fmt.Errorf("generate server key: %w", err)
	}
	serial, err = newSerial()
	if err != nil {
		return nil, err
	}
	serverTmpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: "localhost"},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(365 * 24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		DNSNames:     []string{"localhost"},
		IPAddresses:  []net.IP{net.IPv4(127, 0, 0, 1), net.IPv6loopback},
	}
	serverDER, err := x509.CreateCertificate(rand.Reader, serverTmpl, caCert, &serverKey.PublicKey, caKey)
	if err != nil {
		return nil, fmt.Errorf("create server certificate: %w", err)
	}
	serverCertPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: serverDER})
	serverKeyPEM, err := encodeKey(serverKey)
	if err != nil {
		return nil, err
	}
	p.Server, err = tls.X509KeyPair(serverCertPEM, serverKeyPEM)
	if err != nil {
		return nil, fmt.Errorf("load server key pair: %w", err)
	}

	p.CAPath = filepath.Join(stateDir, "ca.crt")
	p.ServerCertPath = filepath.Join(stateDir, "server.crt")
	p.ServerKeyPath = filepath.Join(stateDir, "server.key")
	for _, f := range []struct {
		path string
		data []byte
	}{{p.CAPath, p.CAPEM}, {p.ServerCertPath, serverCertPEM}, {p.ServerKeyPath, serverKeyPEM}} {
		if err := os.WriteFile(f.path, f.data, 0o600); err != nil {
			return nil, fmt.Errorf("write %s: %w", f.path, err)
		}
	}
	return p, nil
}

func encodeKey(key *ecdsa.PrivateKey) ([]byte, error) {
	der, err := x509.MarshalPKCS8PrivateKey(key)
	if err != nil {
		return nil, fmt.Errorf("encode key: %w", err)
	}
	return pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: der}), nil
}

// SignDevice issues a client certificate with the given common name for pub.
func (p *PKI) SignDevice(pub crypto.PublicKey, cn string) (certPEM []byte, notAfter time.Time, err error) {
	serial, err := newSerial()
	if err != nil {
		return nil, time.Time{}, err
	}
	now := time.Now()
	notAfter = now.Add(deviceCertLifetime).UTC().Truncate(time.Second)
	tmpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: cn},
		NotBefore:    now.Add(-5 * time.Minute),
		NotAfter:     notAfter,
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, p.caCert, pub, p.caKey)
	if err != nil {
		return nil, time.Time{}, fmt.Errorf("sign device certificate: %w", err)
	}
	return pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), notAfter, nil
}

// IssueDevice mints a key pair and certificate for a device name, for tests that skip
// enrollment.
func (p *PKI) IssueDevice(name string) (certPEM, keyPEM []byte, notAfter time.Time, err error) {
	if err := checkDeviceName(name); err != nil {
		return nil, nil, time.Time{}, err
	}
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, time.Time{}, err
	}
	keyPEM, err = encodeKey(key)
	if err != nil {
		return nil, nil, time.Time{}, err
	}
	certPEM, notAfter, err = p.SignDevice(&key.PublicKey, "device-"+name)
	return certPEM, keyPEM, notAfter, err
}

func checkDeviceName(name string) error {
	if name == "" {
		return errors.New("device name is empty")
	}
	for _, r := range name {
		if r < 0x20 || r == 0x7f {
			return fmt.Errorf("device name %q holds a control character", name)
		}
	}
	return nil
}

// CheckCSR parses a PEM certificate request and returns its device name. The request must
// be signed by its own key, name only "device-<name>" as subject, carry no extension, and
// hold a P-256 key: anything else is not what a device sends.
func CheckCSR(csrPEM string) (*x509.CertificateRequest, string, error) {
	block, rest := pem.Decode([]byte(csrPEM))
	if block == nil {
		return nil, "", errors.New("csr_pem is not PEM")
	}
	if block.Type != "CERTIFICATE REQUEST" {
		return nil, "", fmt.Errorf("csr_pem holds a %q block, want CERTIFICATE REQUEST", block.Type)
	}
	if len(strings.TrimSpace(string(rest))) != 0 {
		return nil, "", errors.New("csr_pem holds more than one PEM block")
	}
	csr, err := x509.ParseCertificateRequest(block.Bytes)
	if err != nil {
		return nil, "", fmt.Errorf("parse CSR: %v", err)
	}
	if err := csr.CheckSignature(); err != nil {
		return nil, "", fmt.Errorf("CSR signature: %v", err)
	}
	pub, ok := csr.PublicKey.(*ecdsa.PublicKey)
	if !ok || pub.Curve != elliptic.P256() {
		return nil, "", errors.New("CSR key must be ECDSA P-256")
	}
	names := csr.Subject.Names
	if len(names) != 1 || !names[0].Type.Equal(oidCommonName) {
		return nil, "", errors.New("CSR subject must hold only a common name")
	}
	if len(csr.Extensions) != 0 || len(csr.DNSNames)+len(csr.IPAddresses)+len(csr.EmailAddresses)+len(csr.URIs) != 0 {
		return nil, "", errors.New("CSR must carry no extension")
	}
	name := strings.TrimPrefix(csr.Subject.CommonName, "device-")
	if !strings.HasPrefix(csr.Subject.CommonName, "device-") {
		return nil, "", fmt.Errorf("CSR common name %q does not start with device-", csr.Subject.CommonName)
	}
	if err := checkDeviceName(name); err != nil {
		return nil, "", err
	}
	return csr, name, nil
}

// BrokerTLS is the broker's server configuration: every client must present a device
// certificate issued by this CA.
func (p *PKI) BrokerTLS() *tls.Config {
	return &tls.Config{
		Certificates: []tls.Certificate{p.Server},
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ClientCAs:    p.Pool,
		MinVersion:   tls.VersionTLS12,
	}
}

// ControlTLS is the control plane's server configuration: enrollment happens before the
// device has a certificate.
func (p *PKI) ControlTLS() *tls.Config {
	return &tls.Config{Certificates: []tls.Certificate{p.Server}, MinVersion: tls.VersionTLS12}
}
