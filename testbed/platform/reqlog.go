package platform

import (
	"encoding/base64"
	"strings"
	"sync"
	"time"
	"unicode/utf8"
)

// Component names, as they appear in the request log and in scripts.
const (
	CompControl     = "control"
	CompBroker      = "broker"
	CompProvisioner = "provisioner"
	CompRuntime     = "runtime"
	CompConnect     = "connect"
)

// LogEntry is one request as a component received it.
type LogEntry struct {
	Seq        int64    `json:"seq"`
	Time       string   `json:"time"`
	Component  string   `json:"component"`
	Method     string   `json:"method"`
	Target     string   `json:"target"`
	Path       string   `json:"path"`
	Host       string   `json:"host"`
	Headers    []Header `json:"headers"`
	Body       string   `json:"body"`
	BodyBase64 string   `json:"body_base64,omitempty"`
	BodyRead   bool     `json:"body_read"`
	Chunked    bool     `json:"chunked"`
	ClientCN   string   `json:"client_cn"`
	Tunnel     int      `json:"tunnel,omitempty"`
	Sandbox    string   `json:"sandbox,omitempty"`
	Scripted   bool     `json:"scripted,omitempty"`
	Status     int      `json:"status"` // the answer's status; 0 while unanswered or held
}

// LogFilter selects entries; empty fields match everything.
type LogFilter struct {
	Component  string
	Method     string
	Path       string
	PathPrefix string
	Since      int64 // entries with a larger seq only
}

func (f LogFilter) match(e *LogEntry) bool {
	return (f.Component == "" || f.Component == e.Component) &&
		(f.Method == "" || strings.EqualFold(f.Method, e.Method)) &&
		(f.Path == "" || f.Path == e.Path) &&
		(f.PathPrefix == "" || strings.HasPrefix(e.Path, f.PathPrefix)) &&
		e.Seq > f.Since
}

// RequestLog keeps every request of the run in arrival order. Waiters are woken by closing
// the current change channel.
type RequestLog struct {
	mu      sync.Mutex
	entries []*LogEntry
	seq     int64
	changed chan struct{}
}

func newRequestLog() *RequestLog { return &RequestLog{changed: make(chan struct{})} }

// Add records a request under a component and returns the entry for later touches.
func (l *RequestLog) Add(component, sandbox string, req *Request, bodyRead, scripted bool) *LogEntry {
	e := &LogEntry{
		Time:      time.Now().UTC().Format(time.RFC3339Nano),
		Component: component,
		Sandbox:   sandbox,
		Scripted:  scripted,
		Method:    req.Method,
		Target:    req.Target,
		Host:      req.Host,
		Headers:   append([]Header{}, req.Headers...),
		BodyRead:  bodyRead,
		Chunked:   req.Chunked,
		ClientCN:  req.ClientCN,
		Tunnel:    req.TunnelID,
	}
	if e.Headers == nil {
		e.Headers = []Header{}
	}
	if req.URL != nil {
		e.Path = req.URL.Path
	}
	if req.Method == "CONNECT" {
		e.Path = req.Target
	}
	if utf8.Valid(req.Body) {
		e.Body = string(req.Body)
	} else {
		e.Body = strings.ToValidUTF8(string(req.Body), "\uFFFD")
		e.BodyBase64 = base64.StdEncoding.EncodeToString(req.Body)
	}
	l.mu.Lock()
	l.seq++
	e.Seq = l.seq
	l.entries = append(l.entries, e)
	close(l.changed)
	l.changed = make(chan struct{})
	l.mu.Unlock()
	return e
}

// Annotate changes an entry already recorded, under the log's lock.
func (l *RequestLog) Annotate(e *LogEntry, f func(e *LogEntry)) {
	l.mu.Lock()
	f(e)
	l.mu.Unlock()
}

// Get returns copies of the matching entries; with min > 0 it waits up to wait for at
// least min of them.
func (l *RequestLog) Get(f LogFilter, min int, wait time.Duration) []LogEntry {
	deadline := time.Now().Add(wait)
	for {
		l.mu.Lock()
		out := []LogEntry{}
		for _, e := range l.entries {
			if f.match(e) {
				out = append(out, *e)
			}
		}
		changed := l.changed
		l.mu.Unlock()
		left := time.Until(deadline)
		if len(out) >= min || left <= 0 {
			return out
		}
		select {
		case <-changed:
		case <-time.After(left):
		}
	}
}

// Clear drops every entry; sequence numbers keep counting.
func (l *RequestLog) Clear() {
	l.mu.Lock()
	l.entries = nil
	l.mu.Unlock()
}
