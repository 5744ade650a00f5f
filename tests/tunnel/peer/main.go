// yamux-peer: the reference yamux library on the far side of the tunnel tests and of the
// throughput benchmark.
//
//	yamux-peer serve [-tls cert.pem,key.pem] [-upgrade] [-keepalive 15s]
//	    Listens on 127.0.0.1, prints "LISTEN <addr>", serves yamux server sessions. With
//	    -upgrade each connection first gets an HTTP/1.1 request answered with 200.
//	yamux-peer bench -addr A [-ca ca.pem] -bytes N -dir up|down
//	    One client stream through the reference library: prints "MBPS <x> CPU <s>".
//
// The first byte of each stream picks what the server does with it:
//
//	'e' echo everything back, then close
//	's' sink: check the bytes against the pattern until EOF, answer "ok <n>\n" or "bad <off>\n"
//	'S' counted sink: an 8-byte big-endian count, then as 's' for that many bytes (for clients
//	    that cannot read after closing their half, as the packaged reference library)
//	'o' source: read an 8-byte big-endian count, send that many pattern bytes, close
//	'c' close our half at once, then echo what still arrives
//	'x' close the whole session
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

const patternSize = 1 << 16

// The byte at offset i of every pattern stream is pattern[i % patternSize].
var pattern = func() []byte {
	p := make([]byte, patternSize)
	for i := range p {
		p[i] = byte((uint32(i) * 2654435761) >> 13)
	}
	return p
}()

func config(keepalive time.Duration) *yamux.Config {
	c := yamux.DefaultConfig()
	c.KeepAliveInterval = keepalive
	c.ConnectionWriteTimeout = 60 * time.Second
	c.LogOutput = io.Discard
	return c
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamux-peer serve|bench ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "serve":
		serve(os.Args[2:])
	case "bench":
		bench(os.Args[2:])
	default:
		os.Exit(2)
	}
}

func serve(args []string) {
	fs := flag.NewFlagSet("serve", flag.ExitOnError)
	tlsFiles := fs.String("tls", "", "cert.pem,key.pem")
	upgrade := fs.Bool("upgrade", false, "answer an HTTP upgrade request first")
	keepalive := fs.Duration("keepalive", 15*time.Second, "keep-alive interval")
	fs.Parse(args)

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *tlsFiles != "" {
		parts := strings.SplitN(*tlsFiles, ",", 2)
		cert, err := tls.LoadX509KeyPair(parts[0], parts[1])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{cert}})
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	os.Stdout.Sync()
	// Exit with the test that started us.
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		go serveConn(conn, *upgrade, *keepalive)
	}
}

type bufConn struct {
	net.Conn
	r *bufio.Reader
}

func (c bufConn) Read(p []byte) (int, error) { return c.r.Read(p) }

func serveConn(conn net.Conn, upgrade bool, keepalive time.Duration) {
	var c net.Conn = conn
	if upgrade {
		br := bufio.NewReader(conn)
		for {
			line, err := br.ReadString('\n')
			if err != nil {
				conn.Close()
				return
			}
			if line == "\r\n" || line == "\n" {
				break
			}
		}
		io.WriteString(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
		c = bufConn{conn, br}
	}
	sess, err := yamux.Server(c, config(keepalive))
	if err != nil {
		conn.Close()
		return
	}
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go serveStream(sess, st)
	}
}

func serveStream(sess *yamux.Session, st *yamux.Stream) {
	defer st.Close()
	var cmd [1]byte
	if _, err := io.ReadFull(st, cmd[:]); err != nil {
		return
	}
	switch cmd[0] {
	case 'e':
		io.Copy(st, st)
	case 's':
		n, bad := checkPattern(st)
		if bad >= 0 {
			fmt.Fprintf(st, "bad %d\n", bad)
		} else {
			fmt.Fprintf(st, "ok %d\n", n)
		}
	case 'S':
		var count [8]byte
		if _, err := io.ReadFull(st, count[:]); err != nil {
			return
		}
		n, bad := checkPattern(io.LimitReader(st, int64(binary.BigEndian.Uint64(count[:]))))
		if bad >= 0 {
			fmt.Fprintf(st, "bad %d\n", bad)
		} else {
			fmt.Fprintf(st, "ok %d\n", n)
		}
	case 'o':
		var count [8]byte
		if _, err := io.ReadFull(st, count[:]); err != nil {
			return
		}
		sendPattern(st, int64(binary.BigEndian.Uint64(count[:])))
	case 'c':
		st.Close()
		io.Copy(io.Discard, st)
	case 'x':
		sess.Close()
	}
}

// checkPattern reads to EOF; returns the byte count and the first wrong offset or -1.
func checkPattern(r io.Reader) (int64, int64) {
	buf := make([]byte, 256*1024)
	var off int64
	bad := int64(-1)
	for {
		n, err := r.Read(buf)
		if bad < 0 {
			for i := 0; i < n; {
				p := int((off + int64(i)) % patternSize)
				k := patternSize - p
				if k > n-i {
					k = n - i
				}
				if !bytes.Equal(buf[i:i+k], pattern[p:p+k]) {
					bad = off + int64(i)
					break
				}
				i += k
			}
		}
		off += int64(n)
		if err != nil {
			return off, bad
		}
	}
}

func sendPattern(w io.Writer, n int64) error {
	// 4 pattern blocks per write: large writes, like the client side's.
	block := bytes.Repeat(pattern, 4)
	for n > 0 {
		k := int64(len(block))
		if k > n {
			k = n
		}
		if _, err := w.Write(block[:k]); err != nil {
			return err
		}
		n -= k
	}
	return nil
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano()).Seconds()
}

func bench(args []string) {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	addr := fs.String("addr", "", "host:port of a serve -tls peer")
	ca := fs.String("ca", "", "CA certificate (PEM) of the peer")
	total := fs.Int64("bytes", 256<<20, "bytes to move")
	dir := fs.String("dir", "up", "up: client sends; down: client receives")
	fs.Parse(args)

	pool := x509.NewCertPool()
	if *ca != "" {
		pem, err := os.ReadFile(*ca)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		pool.AppendCertsFromPEM(pem)
	}
	conn, err := tls.Dial("tcp", *addr, &tls.Config{RootCAs: pool, ServerName: "localhost"})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	sess, err := yamux.Client(conn, config(15*time.Second))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	st, err := sess.OpenStream()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	cpu0 := cpuSeconds()
	t0 := time.Now()
	if *dir == "up" {
		// The packaged library's stream reads nothing after its own close, so the count goes
		// first and the answer is read before closing.
		var hdr [9]byte
		hdr[0] = 'S'
		binary.BigEndian.PutUint64(hdr[1:], uint64(*total))
		st.Write(hdr[:])
		sendPattern(st, *total)
		line, err := bufio.NewReader(st).ReadString('\n')
		st.Close()
		if line != fmt.Sprintf("ok %d\n", *total) {
			fmt.Fprintf(os.Stderr, "sink answered %q (%v)\n", line, err)
			os.Exit(1)
		}
	} else {
		var hdr [9]byte
		hdr[0] = 'o'
		binary.BigEndian.PutUint64(hdr[1:], uint64(*total))
		st.Write(hdr[:])
		n, bad := checkPattern(st)
		if n != *total || bad >= 0 {
			fmt.Fprintf(os.Stderr, "source gave %d bytes, first bad at %d\n", n, bad)
			os.Exit(1)
		}
	}
	secs := time.Since(t0).Seconds()
	cpu := cpuSeconds() - cpu0
	fmt.Printf("MBPS %.1f CPU %.3f\n", float64(*total)/1e6/secs, cpu)
	sess.Close()
}
