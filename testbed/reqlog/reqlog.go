// Package reqlog keeps every request the testbed received, as tests read it back through
// the admin API: headers in wire order and spelling, body verbatim, answer status.
package reqlog

import (
	"encoding/base64"
	"strings"
	"sync"
	"time"
	"unicode/utf8"

	"corvane/testbed/wire"
)

// Component names, as they appear in the request log and in scripts.
const (
	Control     = "control"
	Broker      = "broker"
	Provisioner = "provisioner"
	Runtime     = "runtime"
	Connect     = "connect"
)

// Entry is one request as a component received it.
type Entry struct {
	Seq        int64         `json:"seq"`
	Time       string        `json:"time"`
	Component  string        `json:"component"`
	Method     string        `json:"method"`
	Target     string        `json:"target"`
	Path       string        `json:"path"`
	Host       string        `json:"host"`
	Headers    []wire.Header `json:"headers"`
	Body       string        `json:"body"`
	BodyBase64 string        `json:"body_base64,omitempty"`
	BodyRead   bool          `json:"body_read"`
	Chunked    bool          `json:"chunked"`
	ClientCN   string        `json:"client_cn"`
	Tunnel     int           `json:"tunnel,omitempty"`
	Sandbox    string        `json:"sandbox,omitempty"`
	Scripted   bool          `json:"scripted,omitempty"`
	Status     int           `json:"status"` // the answer's status; 0 while unanswered or held
}

// Filter selects entries; empty fields match everything.
type Filter struct {
	Component  string
	Method     string
	Path       string
	PathPrefix string
	Since      int64 // entries with a larger seq only
}

func (f Filter) match(e *Entry) bool {
	return (f.Component == "" || f.Component == e.Component) &&
		(f.Method == "" || strings.EqualFold(f.Method, e.Method)) &&
		(f.Path == "" || f.Path == e.Path) &&
		(f.PathPrefix == "" || strings.HasPrefix(e.Path, f.PathPrefix)) &&
		e.Seq > f.Since
}

// Log keeps every request of the run in arrival order. Waiters are woken by closing
// the current change channel.
type Log struct {
	mu      sync.Mutex
	entries []*Entry
	seq     int64
	changed chan struct{}
}

// New makes an empty log.
func New() *Log { return &Log{changed: make(chan struct{})} }

// Add records a request under a component and returns the entry for later touches.
func (l *Log) Add(component, sandbox string, req *wire.Request, bodyRead, scripted bool) *Entry {
	e := &Entry{
		Time:      time.Now().UTC().Format(time.RFC3339Nano),
		Component: component,
		Sandbox:   sandbox,
		Scripted:  scripted,
		Method:    req.Method,
		Target:    req.Target,
		Host:      req.Host,
		Headers:   append([]wire.Header{}, req.Headers...),
		BodyRead:  bodyRead,
		Chunked:   req.Chunked,
		ClientCN:  req.ClientCN,
		Tunnel:    req.TunnelID,
	}
	if e.Headers == nil {
		e.Headers = []wire.Header{}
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
func (l *Log) Annotate(e *Entry, f func(e *Entry)) {
	l.mu.Lock()
	f(e)
	l.mu.Unlock()
}

// Get returns copies of the matching entries; with min > 0 it waits up to wait for at
// least min of them.
func (l *Log) Get(f Filter, min int, wait time.Duration) []Entry {
	deadline := time.Now().Add(wait)
	for {
		l.mu.Lock()
		out := []Entry{}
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
func (l *Log) Clear() {
	l.mu.Lock()
	l.entries = nil
	l.mu.Unlock()
}
