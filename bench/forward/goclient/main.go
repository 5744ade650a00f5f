// goclient: the same forwarding path as `corvane forward`, written on the reference yamux
// library, so the benchmark can put corvane's figures next to a peer measured in the same run.
// Mutual TLS to the broker, the PUT /tunnel upgrade, one yamux client session with the
// broker's settings, and per local connection one stream, one CONNECT and io.CopyBuffer both
// ways with 32 KiB buffers.
//
// Build (GOPATH mode, nothing downloaded):
//   GO111MODULE=off GOPATH=/usr/share/gocode go build -o goclient .
package main

import (
	"bufio"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

type drained struct {
	net.Conn
	br *bufio.Reader
}

func (d *drained) Read(p []byte) (int, error) {
	if d.br != nil && d.br.Buffered() > 0 {
		n := d.br.Buffered()
		if n > len(p) {
			n = len(p)
		}
		return d.br.Read(p[:n])
	}
	d.br = nil
	return d.Conn.Read(p)
}

type drainedStream struct {
	*yamux.Stream
	br *bufio.Reader
}

func (d *drainedStream) Read(p []byte) (int, error) {
	if d.br != nil && d.br.Buffered() > 0 {
		n := d.br.Buffered()
		if n > len(p) {
			n = len(p)
		}
		return d.br.Read(p[:n])
	}
	d.br = nil
	return d.Stream.Read(p)
}

func main() {
	broker := flag.String("broker", "", "broker URL (https)")
	cert := flag.String("cert", "", "device certificate")
	key := flag.String("key", "", "device key")
	ca := flag.String("ca", "", "CA certificate")
	device := flag.String("device", "", "device id")
	cluster := flag.String("cluster", "dev", "cluster")
	target := flag.String("target", "", "sandbox:port")
	listen := flag.String("listen", "127.0.0.1:0", "local address")
	flag.Parse()

	u, err := url.Parse(*broker)
	if err != nil {
		log.Fatal(err)
	}
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	pem, err := os.ReadFile(*ca)
	if err != nil {
		log.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	conn, err := tls.Dial("tcp", u.Host, &tls.Config{
		Certificates: []tls.Certificate{pair}, RootCAs: pool, MinVersion: tls.VersionTLS12,
		ServerName: strings.Split(u.Host, ":")[0],
	})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(conn, "PUT /tunnel HTTP/1.1\r\nHost: %s\r\nUser-Agent: qo-sandbox-tunnel/1\r\n"+
		"Content-Length: 0\r\nConnection: close\r\nX-Device-Id: %s\r\nX-Tunnel-Role: device\r\n\r\n",
		u.Host, *device)
	br := bufio.NewReaderSize(conn, 4096)
	resp, err := http.ReadResponse(br, nil)
	if err != nil || resp.StatusCode != 200 {
		log.Fatalf("upgrade: %v %v", err, resp)
	}
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.EnableKeepAlive = true
	cfg.KeepAliveInterval = 15 * time.Second
	cfg.ConnectionWriteTimeout = 60 * time.Second
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(&drained{conn, br}, cfg)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	go func() {
		sig := make(chan os.Signal, 1)
		signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
		<-sig
		ln.Close()
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			sess.Close()
			return
		}
		go handle(c, sess, *target, *cluster)
	}
}

func handle(c net.Conn, sess *yamux.Session, target, cluster string) {
	defer c.Close()
	s, err := sess.OpenStream()
	if err != nil {
		return
	}
	defer s.Close()
	fmt.Fprintf(s, "CONNECT %s HTTP/1.1\r\nHost: %s\r\nX-Cluster: %s\r\n\r\n", target, target, cluster)
	br := bufio.NewReaderSize(s, 4096)
	line, err := br.ReadString('\n')
	if err != nil || !strings.Contains(line, " 200 ") {
		return
	}
	for {
		l, err := br.ReadString('\n')
		if err != nil {
			return
		}
		if l == "\r\n" || l == "\n" {
			break
		}
	}
	remote := &drainedStream{s, br}
	done := make(chan struct{}, 2)
	go func() {
		io.CopyBuffer(remote, c, make([]byte, 32*1024))
		done <- struct{}{}
	}()
	go func() {
		io.CopyBuffer(c, remote, make([]byte, 32*1024))
		done <- struct{}{}
	}()
	<-done
	c.Close()
	s.Close()
	<-done
}
