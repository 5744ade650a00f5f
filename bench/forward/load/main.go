// load: both ends of the forwarding benchmark. `serve` plays the sandbox service; `run`
// plays the local programs that talk to it through a forwarder's loopback port.
//
// A connection starts with one request line from the client, "<mode> <bytes>\n":
//
//	down N  the service sends N bytes, then closes
//	up N    the client sends N bytes; the service answers "ok\n" once it has them all
//	echo 0  the service echoes everything (the latency probe)
//
//	load serve -addr 127.0.0.1:0                  prints "listening <port>"
//	load run -port P -mode down -bytes 1073741824 -conns 8
//	load rtt -port P -count 200                   1-byte round trips, prints percentiles
//	load relay -port P                            the loopback TCP floor: a forwarder that
//	                                              only moves bytes to port P, prints "listening <port>"
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

var chunk = func() []byte {
	b := make([]byte, 256*1024)
	x := uint32(7)
	for i := range b {
		x = x*1664525 + 1013904223
		b[i] = byte(x >> 24)
	}
	return b
}()

// Listens on addr, says its port on stdout, and hands each connection to handle.
func listenAndServe(addr string, handle func(c *net.TCPConn)) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go handle(c.(*net.TCPConn))
	}
}

func serve(addr string) {
	listenAndServe(addr, func(c *net.TCPConn) { serveConn(c) })
}

func serveConn(c net.Conn) {
	defer c.Close()
	br := bufio.NewReader(c)
	line, err := br.ReadString('\n')
	if err != nil {
		return
	}
	f := strings.Fields(line)
	if len(f) != 2 {
		return
	}
	n, _ := strconv.ParseInt(f[1], 10, 64)
	switch f[0] {
	case "down":
		for n > 0 {
			k := int64(len(chunk))
			if k > n {
				k = n
			}
			if _, err := c.Write(chunk[:k]); err != nil {
				return
			}
			n -= k
		}
	case "up":
		got, _ := io.CopyN(io.Discard, br, n)
		if got == n {
			c.Write([]byte("ok\n"))
		}
	case "echo":
		io.Copy(c, br)
	}
}

type result struct {
	Mode    string  `json:"mode"`
	Conns   int     `json:"conns"`
	Bytes   int64   `json:"bytes"`
	Seconds float64 `json:"seconds"`
	MBps    float64 `json:"mib_per_s"`
	Errors  int     `json:"errors"`
}

func one(port int, mode string, n int64) error {
	c, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", port))
	if err != nil {
		return err
	}
	defer c.Close()
	if _, err := fmt.Fprintf(c, "%s %d\n", mode, n); err != nil {
		return err
	}
	switch mode {
	case "down":
		got, err := io.Copy(io.Discard, c)
		if got != n {
			return fmt.Errorf("down: got %d of %d (%v)", got, n, err)
		}
	case "up":
		left := n
		for left > 0 {
			k := int64(len(chunk))
			if k > left {
				k = left
			}
			if _, err := c.Write(chunk[:k]); err != nil {
				return err
			}
			left -= k
		}
		ok, err := bufio.NewReader(c).ReadString('\n')
		if ok != "ok\n" {
			return fmt.Errorf("up: no ok (%v)", err)
		}
	}
	return nil
}

func run(port int, mode string, total int64, conns int) {
	per := total / int64(conns)
	var wg sync.WaitGroup
	var mu sync.Mutex
	errs := 0
	start := time.Now()
	for i := 0; i < conns; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := one(port, mode, per); err != nil {
				mu.Lock()
				errs++
				mu.Unlock()
				fmt.Fprintln(os.Stderr, err)
			}
		}()
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	r := result{mode, conns, per * int64(conns), secs, float64(per*int64(conns)) / secs / (1 << 20), errs}
	json.NewEncoder(os.Stdout).Encode(r)
}

// The least any forwarder can cost here: bytes read from one loopback connection and written
// to another through a plain buffer, no encryption, no framing (and no splice, which would
// skip the copies every real forwarder makes).
func relay(addr string, target int) {
	listenAndServe(addr, func(a *net.TCPConn) {
		defer a.Close()
		b, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", target))
		if err != nil {
			return
		}
		defer b.Close()
		var wg sync.WaitGroup
		wg.Add(2)
		go pump(b.(*net.TCPConn), a, &wg)
		go pump(a, b.(*net.TCPConn), &wg)
		wg.Wait()
	})
}

func pump(dst, src *net.TCPConn, wg *sync.WaitGroup) {
	defer wg.Done()
	buf := make([]byte, 256*1024)
	for {
		n, err := src.Read(buf)
		if n > 0 {
			if _, werr := dst.Write(buf[:n]); werr != nil {
				break
			}
		}
		if err != nil {
			break
		}
	}
	dst.CloseWrite()
}

// Round trips of one byte on an interactive connection, optionally while a bulk download
// runs on another connection of the same session.
func rtt(port, count int, bulk bool) {
	stop := make(chan struct{})
	if bulk {
		go func() {
			for {
				select {
				case <-stop:
					return
				default:
				}
				one(port, "down", 256<<20)
			}
		}()
		time.Sleep(300 * time.Millisecond)
	}
	c, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", port))
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(c, "echo 0\n")
	var d []float64
	b := []byte{'x'}
	for i := 0; i < count; i++ {
		t := time.Now()
		c.Write(b)
		if _, err := io.ReadFull(c, b); err != nil {
			log.Fatal(err)
		}
		d = append(d, float64(time.Since(t).Microseconds())/1000)
	}
	close(stop)
	sort.Float64s(d)
	json.NewEncoder(os.Stdout).Encode(map[string]any{
		"mode": "rtt", "bulk": bulk, "p50_ms": d[len(d)/2], "p99_ms": d[len(d)*99/100], "max_ms": d[len(d)-1],
	})
}

func main() {
	if len(os.Args) < 2 {
		log.Fatal("usage: load serve|run|rtt|relay ...")
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	addr := fs.String("addr", "127.0.0.1:0", "listen address (serve)")
	port := fs.Int("port", 0, "forwarded local port (run, rtt); the port relayed to (relay)")
	mode := fs.String("mode", "down", "down or up")
	bytes := fs.Int64("bytes", 1<<30, "bytes in all")
	conns := fs.Int("conns", 1, "connections at once")
	count := fs.Int("count", 200, "round trips")
	bulk := fs.Bool("bulk", false, "with a bulk download beside it")
	fs.Parse(os.Args[2:])
	switch os.Args[1] {
	case "serve":
		serve(*addr)
	case "run":
		run(*port, *mode, *bytes, *conns)
	case "rtt":
		rtt(*port, *count, *bulk)
	case "relay":
		relay(*addr, *port)
	}
}
