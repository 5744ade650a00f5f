// relay: a TCP relay that behaves like a long link, for the WAN benchmark (the kernel here has
// no netem). Every byte that arrives in one direction leaves on the other side `-delay` later
// (a delay line per direction: bytes in flight keep flowing, nothing waits for an answer), and
// with `-rate-mbit` each direction is paced by a token bucket to that rate.
//
//	relay -target HOST:PORT [-listen 127.0.0.1:0] [-delay 25ms] [-rate-mbit 0]
//
// Prints "LISTEN <addr>" once listening. The round trip it adds is twice the delay. A
// connection's handshake costs a round trip too: the kernel accepts at once here, so the
// client's first bytes are held until a round trip after the accept, as if they had waited
// for the SYN-ACK. Built in GOPATH mode from the standard library only.
package main

import (
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"
)

// A chunk read from one side, and when it may leave on the other.
type chunk struct {
	data []byte
	due  time.Time
}

// How much a direction holds in its delay line before it stops reading: enough for the
// bandwidth-delay product of any link the benchmark models (1 Gbit/s at 200 ms is 25 MB).
const (
	chunkSize = 64 * 1024
	lineSlots = 512
)

// bucket paces writes to `rate` bytes per second with a burst of one chunk.
type bucket struct {
	rate   float64
	tokens float64
	last   time.Time
}

func (b *bucket) take(n int) {
	if b.rate <= 0 {
		return
	}
	for {
		now := time.Now()
		b.tokens += now.Sub(b.last).Seconds() * b.rate
		b.last = now
		if b.tokens > chunkSize {
			b.tokens = chunkSize
		}
		if b.tokens >= float64(n) {
			b.tokens -= float64(n)
			return
		}
		time.Sleep(time.Duration((float64(n) - b.tokens) / b.rate * float64(time.Second)))
	}
}

// pipe carries one direction: a reader stamps each chunk with its due time, a writer sends it
// then, so chunks keep arriving while earlier ones wait. Nothing leaves before `open`.
func pipe(dst, src *net.TCPConn, delay time.Duration, rate float64, open time.Time) {
	line := make(chan chunk, lineSlots)
	go func() {
		defer close(line)
		for {
			buf := make([]byte, chunkSize)
			n, err := src.Read(buf)
			if n > 0 {
				at := time.Now()
				if at.Before(open) {
					at = open
				}
				line <- chunk{buf[:n], at.Add(delay)}
			}
			if err != nil {
				return
			}
		}
	}()
	b := &bucket{rate: rate, last: time.Now()}
	for c := range line {
		if d := time.Until(c.due); d > 0 {
			time.Sleep(d)
		}
		for off := 0; off < len(c.data); {
			n := len(c.data) - off
			if rate > 0 && n > 16*1024 {
				n = 16 * 1024
			}
			b.take(n)
			if _, err := dst.Write(c.data[off : off+n]); err != nil {
				src.Close()
				for range line {
				}
				return
			}
			off += n
		}
	}
	dst.CloseWrite()
}

func serve(c *net.TCPConn, target string, delay time.Duration, rate float64) {
	// The client's bytes may leave once the SYN-ACK would have reached it.
	handshake := time.Now().Add(2 * delay)
	t, err := net.Dial("tcp", target)
	if err != nil {
		c.Close()
		return
	}
	tc := t.(*net.TCPConn)
	c.SetNoDelay(true)
	tc.SetNoDelay(true)
	done := make(chan struct{}, 2)
	go func() { pipe(tc, c, delay, rate, handshake); done <- struct{}{} }()
	go func() { pipe(c, tc, delay, rate, time.Time{}); done <- struct{}{} }()
	<-done
	<-done
	c.Close()
	tc.Close()
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	target := flag.String("target", "", "address to relay to")
	delay := flag.Duration("delay", 25*time.Millisecond, "one-way delay per direction")
	mbit := flag.Float64("rate-mbit", 0, "rate cap per direction in Mbit/s (0: none)")
	flag.Parse()
	if *target == "" {
		fmt.Fprintln(os.Stderr, "relay: -target is required")
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "relay:", err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	os.Stdout.Sync()
	rate := *mbit * 1e6 / 8
	for {
		c, err := ln.Accept()
		if err != nil {
			io.WriteString(os.Stderr, "relay: "+err.Error()+"\n")
			return
		}
		go serve(c.(*net.TCPConn), *target, *delay, rate)
	}
}
