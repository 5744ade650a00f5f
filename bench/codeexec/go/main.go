// The peer of codeexec_bench.cpp: the same stream folded with Go's standard library
// (bufio.Scanner with a 64 KiB buffer growing to 8 MiB, encoding/json, encoding/base64), the
// images lifted out and encoded again as image content carries them, the result written as
// indented JSON. Prints one JSON line in the same form.
//
//	go run . [iterations]
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"math/rand"
	"os"
	"runtime/debug"
	"strconv"
	"strings"
	"syscall"
	"time"
)

const (
	readSize     = 64 * 1024
	maxLine      = 8 * 1024 * 1024
	streamEvents = 10000
)

type codeError struct {
	Ename     string   `json:"ename"`
	Evalue    string   `json:"evalue"`
	Traceback []string `json:"traceback,omitempty"`
}

type codeExecResult struct {
	ContextID      string           `json:"context_id,omitempty"`
	Status         string           `json:"status"`
	ExecutionCount int64            `json:"execution_count,omitempty"`
	Stdout         string           `json:"stdout,omitempty"`
	Stderr         string           `json:"stderr,omitempty"`
	Result         map[string]any   `json:"result,omitempty"`
	Displays       []map[string]any `json:"displays,omitempty"`
	Error          *codeError       `json:"error,omitempty"`
	Dropped        int64            `json:"dropped,omitempty"`
}

type image struct {
	MimeType string
	Data     string // base64, as image content carries it
}

// chunked hands out at most readSize bytes per read, as a network body does.
type chunked struct{ r io.Reader }

func (c chunked) Read(p []byte) (int, error) {
	if len(p) > readSize {
		p = p[:readSize]
	}
	return c.r.Read(p)
}

func parse(r io.Reader) (codeExecResult, error) {
	var res codeExecResult
	var stdout, stderr strings.Builder
	sc := bufio.NewScanner(r)
	sc.Buffer(make([]byte, 64*1024), maxLine)
	var event, data string
	dispatch := func() {
		if event == "" {
			return
		}
		switch event {
		case "stream":
			var p struct{ Name, Text string }
			if json.Unmarshal([]byte(data), &p) == nil {
				if p.Name == "stderr" {
					stderr.WriteString(p.Text)
				} else {
					stdout.WriteString(p.Text)
				}
			}
		case "display":
			var m map[string]any
			if json.Unmarshal([]byte(data), &m) == nil && m != nil {
				res.Displays = append(res.Displays, m)
			}
		case "result":
			var p struct {
				Data           map[string]any `json:"data"`
				ExecutionCount int64          `json:"execution_count"`
			}
			if json.Unmarshal([]byte(data), &p) == nil {
				res.Result = p.Data
				if p.ExecutionCount > 0 {
					res.ExecutionCount = p.ExecutionCount
				}
			}
		case "error":
			var e codeError
			if json.Unmarshal([]byte(data), &e) == nil {
				res.Error = &e
			}
		case "reply":
			var p struct {
				Status         string `json:"status"`
				ExecutionCount int64  `json:"execution_count"`
			}
			if json.Unmarshal([]byte(data), &p) == nil {
				res.Status = p.Status
				if p.ExecutionCount > 0 {
					res.ExecutionCount = p.ExecutionCount
				}
			}
		case "done":
			var p struct{ Dropped int64 }
			if json.Unmarshal([]byte(data), &p) == nil {
				res.Dropped = p.Dropped
			}
		}
		event, data = "", ""
	}
	for sc.Scan() {
		line := sc.Text()
		switch {
		case line == "":
			dispatch()
		case strings.HasPrefix(line, "event: "):
			event = line[7:]
		case strings.HasPrefix(line, "data: "):
			data = line[6:]
		}
	}
	dispatch()
	res.Stdout, res.Stderr = stdout.String(), stderr.String()
	if res.Status == "" {
		if res.Error != nil {
			res.Status = "error"
		} else {
			res.Status = "incomplete"
		}
	}
	return res, sc.Err()
}

func extract(res *codeExecResult) []image {
	var images []image
	bundles := []map[string]any{}
	if res.Result != nil {
		bundles = append(bundles, res.Result)
	}
	for _, d := range res.Displays {
		if m, ok := d["data"].(map[string]any); ok {
			bundles = append(bundles, m)
		}
	}
	count := 0
	for _, b := range bundles {
		for _, t := range []string{"image/png", "image/jpeg"} {
			if len(images) >= 8 {
				break
			}
			s, ok := b[t].(string)
			if !ok || s == "" {
				continue
			}
			raw, err := base64.StdEncoding.DecodeString(s)
			if err != nil {
				continue
			}
			images = append(images, image{t, base64.StdEncoding.EncodeToString(raw)})
			b[t] = fmt.Sprintf("<%s rendered as image #%d>", t, len(images))
		}
	}
	for _, b := range bundles {
		for _, t := range []string{"image/png", "image/jpeg"} {
			if s, ok := b[t].(string); ok && s != "" {
				count++
			}
		}
	}
	if len(images) < count {
		res.Stdout += fmt.Sprintf("\n[qo-sandbox] %d of %d images rendered inline; the rest are referenced in JSON but not attached as content.\n", len(images), count)
	}
	return images
}

func makeStream() []byte {
	var s bytes.Buffer
	output := func(from, to int) {
		for i := from; i < to; i++ {
			name := "stdout"
			if i%10 == 0 {
				name = "stderr"
			}
			fmt.Fprintf(&s, "event: stream\ndata: {\"name\":\"%s\",\"text\":\"step %d: loss=0.1234 acc=0.9876\\n\"}\n\n", name, i)
		}
	}
	output(0, streamEvents/2)
	head := "data: {\"data\":{\"text/plain\":\"<Figure size 640x480>\",\"image/png\":\""
	tail := "\"},\"metadata\":{}}"
	room := maxLine - 1 - len(head) - len(tail)
	png := make([]byte, room/4*3)
	rand.New(rand.NewSource(42)).Read(png)
	copy(png, "\x89PNG\r\n\x1a\n")
	s.WriteString("event: display\n" + head + base64.StdEncoding.EncodeToString(png) + tail + "\n\n")
	output(streamEvents/2, streamEvents)
	s.WriteString("event: result\ndata: {\"data\":{\"text/plain\":\"0.9876\"},\"execution_count\":7}\n\n")
	s.WriteString("event: reply\ndata: {\"status\":\"ok\",\"execution_count\":7}\n\n")
	s.WriteString("event: done\ndata: {\"dropped\":0}\n\n")
	return s.Bytes()
}

// statusKiB reads "VmRSS" or "VmHWM" of /proc/self/status.
func statusKiB(field string) int64 {
	b, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(line, field+":") {
			n, _ := strconv.ParseInt(strings.Fields(line[len(field)+1:])[0], 10, 64)
			return n
		}
	}
	return -1
}

// resetPeakRSS hands freed heap back and starts the peak-RSS mark afresh, so building the
// stream does not count.
func resetPeakRSS() {
	debug.FreeOSMemory()
	os.WriteFile("/proc/self/clear_refs", []byte("5"), 0)
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

func main() {
	iterations := 20
	if len(os.Args) > 1 {
		iterations, _ = strconv.Atoi(os.Args[1])
	}
	stream := makeStream()
	resetPeakRSS()
	baseRSS := statusKiB("VmRSS")
	outBytes := 0
	cpu0 := cpuSeconds()
	t0 := time.Now()
	for i := 0; i < iterations; i++ {
		res, err := parse(chunked{bytes.NewReader(stream)})
		if err != nil {
			fmt.Fprintln(os.Stderr, "fold failed:", err)
			os.Exit(1)
		}
		res.ContextID = "ctx-0123abcd"
		images := extract(&res)
		text, err := json.MarshalIndent(res, "", "  ")
		if err != nil || len(images) != 1 || res.Stdout == "" {
			fmt.Fprintln(os.Stderr, "unexpected result", err)
			os.Exit(1)
		}
		outBytes += len(text) + len(images[0].Data)
	}
	wall := time.Since(t0).Seconds()
	cpu := cpuSeconds() - cpu0
	fmt.Printf("{\"impl\":\"go\",\"stream_bytes\":%d,\"iterations\":%d,\"mb_per_sec\":%.1f,"+
		"\"cpu_ms_per_call\":%.2f,\"base_rss_kb\":%d,\"max_rss_kb\":%d,\"out_bytes\":%d}\n",
		len(stream), iterations, float64(len(stream))*float64(iterations)/wall/1e6,
		cpu*1e3/float64(iterations), baseRSS, statusKiB("VmHWM"), outBytes/iterations)
}
