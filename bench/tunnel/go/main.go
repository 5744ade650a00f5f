// tunnel-bench: the far side of the tunnel request benchmark, and the Go client it is
// compared with. Built in GOPATH mode against the packaged reference yamux library.
//
//	tunnel-bench serve
//	    Listens on 127.0.0.1, prints "LISTEN <addr>", answers each connection's upgrade
//	    request with 200, then serves a yamux server session: every stream carries one HTTP
//	    request, answered with a small JSON body.
//	tunnel-bench client -addr A -n N -inflight C [-warmup W] [-big]
//	    The same upgrade, a yamux client session, then N small JSON POSTs with C in flight,
//	    each on a fresh stream through net/http's request writer and response reader. Prints
//	    one JSON line: requests per second, p50/p99 latency, client CPU per request. With -big
//	    each request is instead a GET of sandbox "sbx-big", whose record the server pads to
//	    4 MiB (a large tool result: the WAN benchmark's corvane side asks `sandbox_list` for it).
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

func yamuxConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = 256
	c.MaxStreamWindowSize = 256 * 1024
	c.LogOutput = io.Discard
	return c
}

var answer = []byte(`{"id":"sbx-1","status":"running","sandbox_url":"http://sbx-1.sandbox.invalid"}`)

// bigAnswer is sandbox "sbx-big": a record of 4 MiB, its status padded out.
var bigAnswer = func() []byte {
	head := `{"id":"sbx-big","sandbox_url":"http://sbx-big.sandbox.invalid","status":"`
	tail := `"}`
	pad := bytes.Repeat([]byte("x"), 4<<20-len(head)-len(tail))
	return append(append([]byte(head), pad...), tail...)
}()

func serve() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go serveConn(c)
	}
}

func serveConn(c net.Conn) {
	br := bufio.NewReader(c)
	req, err := http.ReadRequest(br)
	if err != nil {
		c.Close()
		return
	}
	io.Copy(io.Discard, req.Body)
	io.WriteString(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
	sess, err := yamux.Server(c, yamuxConfig())
	if err != nil {
		c.Close()
		return
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go serveStream(s)
	}
}

func serveStream(s *yamux.Stream) {
	defer s.Close()
	br := bufio.NewReaderSize(s, 4096)
	req, err := http.ReadRequest(br)
	if err != nil {
		return
	}
	io.Copy(io.Discard, req.Body)
	body := answer
	if strings.HasSuffix(req.URL.Path, "/sbx-big") {
		body = bigAnswer
	}
	var out bytes.Buffer
	fmt.Fprintf(&out, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n", len(body))
	out.Write(body)
	s.Write(out.Bytes())
}

// roundTrip is the tunnel transport as the reference design has it: a fresh stream per
// request, the request written with net/http, the answer read through a 4 KiB reader.
func roundTrip(sess *yamux.Session, req *http.Request) (*http.Response, *yamux.Stream, error) {
	s, err := sess.OpenStream()
	if err != nil {
		return nil, nil, err
	}
	if err := req.Write(s); err != nil {
		s.Close()
		return nil, nil, err
	}
	resp, err := http.ReadResponse(bufio.NewReaderSize(s, 4096), req)
	if err != nil {
		s.Close()
		return nil, nil, err
	}
	return resp, s, nil
}

// drained reads what the handshake reader still holds before the connection itself.
type drained struct {
	br *bufio.Reader
	net.Conn
}

func (d *drained) Read(p []byte) (int, error) { return d.br.Read(p) }

func cpuTime() time.Duration {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

func client(addr string, n, inflight, warmup int, big bool, pause time.Duration) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Fprintf(c, "PUT /tunnel HTTP/1.1\r\nHost: %s\r\nUser-Agent: qo-sandbox-tunnel/1\r\nContent-Length: 0\r\nConnection: close\r\nX-Device-Id: bench\r\nX-Tunnel-Role: device\r\n\r\n", addr)
	br := bufio.NewReaderSize(c, 4096)
	for {
		line, err := br.ReadString('\n')
		if err != nil {
			fmt.Fprintln(os.Stderr, "handshake:", err)
			os.Exit(1)
		}
		if line == "\r\n" || line == "\n" {
			break
		}
	}
	sess, err := yamux.Client(&drained{br, c}, yamuxConfig())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	body := []byte(`{"id":"sbx-1","image":"python:3.12","env":{"A":"1"}}`)
	one := func() time.Duration {
		start := time.Now()
		req, _ := http.NewRequest("POST", "http://provisioner.corvane.invalid/api/sandboxes", bytes.NewReader(body))
		if big {
			req, _ = http.NewRequest("GET", "http://provisioner.corvane.invalid/api/sandboxes/sbx-big", nil)
		}
		req.Header.Set("Content-Type", "application/json")
		req.Header.Set("X-Cluster", "dev")
		resp, s, err := roundTrip(sess, req)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
		s.Close()
		if resp.StatusCode != 200 {
			fmt.Fprintln(os.Stderr, "status", resp.StatusCode)
			os.Exit(1)
		}
		return time.Since(start)
	}
	for i := 0; i < warmup; i++ {
		one()
	}
	lat := make([]time.Duration, n)
	var next int
	var mu sync.Mutex
	var wg sync.WaitGroup
	cpu0, t0 := cpuTime(), time.Now()
	for w := 0; w < inflight; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				mu.Lock()
				i := next
				next++
				mu.Unlock()
				if i >= n {
					return
				}
				lat[i] = one()
				if pause > 0 {
					time.Sleep(pause)
				}
			}
		}()
	}
	wg.Wait()
	wall, cpu := time.Since(t0), cpuTime()-cpu0
	sort.Slice(lat, func(a, b int) bool { return lat[a] < lat[b] })
	out, _ := json.Marshal(map[string]any{
		"impl":           "go",
		"inflight":       inflight,
		"requests":       n,
		"rps":            float64(n) / wall.Seconds(),
		"p50_us":         float64(lat[n/2].Microseconds()),
		"p99_us":         float64(lat[n*99/100].Microseconds()),
		"cpu_us_per_req": float64(cpu.Microseconds()) / float64(n),
	})
	fmt.Println(string(out))
	sess.Close()
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: tunnel-bench serve | client -addr A -n N -inflight C")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "serve":
		serve()
	case "client":
		fs := flag.NewFlagSet("client", flag.ExitOnError)
		addr := fs.String("addr", "", "server address")
		n := fs.Int("n", 20000, "requests")
		inflight := fs.Int("inflight", 1, "requests in flight")
		warmup := fs.Int("warmup", 200, "requests before the measured ones")
		big := fs.Bool("big", false, "GET the 4 MiB record instead of small POSTs")
		pause := fs.Duration("pause", 0, "pause after each answer (a slow client: the process sleeps between requests)")
		fs.Parse(os.Args[2:])
		client(strings.TrimPrefix(*addr, "http://"), *n, *inflight, *warmup, *big, *pause)
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
