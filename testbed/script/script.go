// Package script holds the canned answers tests install through the admin API. A script
// takes precedence over the component's own handling, and may answer in ways no real
// platform would: broken framing, a reset stream, a dropped tunnel, no answer at all.
package script

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync"
	"time"

	"corvane/testbed/reqlog"
	"corvane/testbed/wire"
)

// Script is a canned answer a test installs for one component, method and path. It takes
// precedence over the component's own handling, cluster checks included.
type Script struct {
	ID        int    `json:"id"`
	Component string `json:"component"`
	Method    string `json:"method,omitempty"` // empty: any method
	// Path is matched against the URL path (for CONNECT: the target). A trailing "*" makes
	// it a prefix; empty matches everything.
	Path string `json:"path,omitempty"`

	Status   int             `json:"status,omitempty"` // default 200
	Reason   string          `json:"reason,omitempty"`
	NoReason bool            `json:"no_reason,omitempty"`
	Headers  []wire.Header   `json:"headers,omitempty"`
	Body     string          `json:"body,omitempty"`
	JSON     json.RawMessage `json:"json,omitempty"` // body as JSON, with its content type
	SSE      []wire.SSEEvent `json:"sse,omitempty"`  // body as an event stream
	Framing  string          `json:"framing,omitempty"`
	// Repeat sends the body (or the events) this many times over, chunked unless a framing
	// is given; -1 repeats it until the reader goes away. For answers too big to script whole
	// and streams that never end.
	Repeat int `json:"repeat,omitempty"`

	DelayMS    int  `json:"delay_ms,omitempty"`
	BreakAfter *int `json:"break_after,omitempty"` // close after this many body bytes
	Stall      bool `json:"stall,omitempty"`       // read the head, then neither read nor answer
	Close      bool `json:"close,omitempty"`       // close the stream right after the answer
	// Raw replaces the whole answer (status line, headers and body) with these bytes, as a
	// broken peer would send them; the stream closes after them.
	Raw *string `json:"raw,omitempty"`
	// Reset ends the stream with a yamux RST instead of closing it; DropTunnel cuts the
	// whole tunnel connection instead. Either happens after break_after body bytes (or after
	// raw) when given, else right after the request was read, without any answer.
	Reset      bool `json:"reset,omitempty"`
	DropTunnel bool `json:"drop_tunnel,omitempty"`
	Sticky     bool `json:"sticky,omitempty"` // stay installed after the first use
	Used       int  `json:"used"`
}

var knownComponents = map[string]bool{
	reqlog.Control: true, reqlog.Broker: true, reqlog.Provisioner: true, reqlog.Runtime: true, reqlog.Connect: true,
}

func (s *Script) validate() error {
	if !knownComponents[s.Component] {
		return fmt.Errorf("unknown component %q (control, broker, provisioner, runtime, connect)", s.Component)
	}
	if s.Status != 0 && (s.Status < 100 || s.Status > 999) {
		return fmt.Errorf("status %d out of range", s.Status)
	}
	switch s.Framing {
	case "", "length", "chunked", "close", "none":
	default:
		return fmt.Errorf("unknown framing %q (length, chunked, close, none)", s.Framing)
	}
	if (s.Body != "" && len(s.JSON) > 0) || (s.SSE != nil && (s.Body != "" || len(s.JSON) > 0)) {
		return errors.New("give at most one of body, json and sse")
	}
	if s.Raw != nil && (s.Body != "" || len(s.JSON) > 0 || s.SSE != nil) {
		return errors.New("raw replaces the whole answer: give no body, json or sse with it")
	}
	if s.Repeat < -1 {
		return fmt.Errorf("repeat %d out of range (-1: forever)", s.Repeat)
	}
	if s.Repeat != 0 && (s.Raw != nil || s.Framing == "length") {
		return errors.New("repeat needs a body framed by chunks or by the end of the stream")
	}
	if s.Reset && s.DropTunnel {
		return errors.New("give at most one of reset and drop_tunnel")
	}
	return nil
}

func (s *Script) matches(component, method, path string) bool {
	if s.Component != component {
		return false
	}
	if s.Method != "" && !strings.EqualFold(s.Method, method) {
		return false
	}
	if strings.HasSuffix(s.Path, "*") {
		return strings.HasPrefix(path, strings.TrimSuffix(s.Path, "*"))
	}
	return s.Path == "" || s.Path == path
}

// Response turns the script into an answer.
func (s *Script) Response() *wire.Response {
	status := s.Status
	if status == 0 {
		status = http.StatusOK
	}
	r := wire.NewResponse(status)
	r.Reason, r.NoReason, r.Framing, r.Close = s.Reason, s.NoReason, s.Framing, s.Close
	r.Headers = append(r.Headers, s.Headers...)
	switch {
	case s.SSE != nil:
		r.Events = s.SSE
		if !r.HasHeader("Content-Type") {
			r.Headers = append(r.Headers, wire.Header{Name: "Content-Type", Value: "text/event-stream"})
		}
	case len(s.JSON) > 0:
		r.Body = append([]byte{}, s.JSON...)
		if !r.HasHeader("Content-Type") {
			r.Headers = append(r.Headers, wire.Header{Name: "Content-Type", Value: "application/json"})
		}
	default:
		r.Body = []byte(s.Body)
	}
	// Bytes after a successful CONNECT answer belong to the tunnelled connection.
	if s.Component == reqlog.Connect && r.Framing == "" && status/100 == 2 {
		r.Framing = "none"
	}
	if s.Repeat != 0 {
		once := r.BodyBytes()
		times := s.Repeat
		r.Events, r.Body = nil, nil
		r.Stream = func(w io.Writer) error {
			for i := 0; times < 0 || i < times; i++ {
				if _, err := w.Write(once); err != nil {
					return err
				}
			}
			return nil
		}
	}
	r.Delay = time.Duration(s.DelayMS) * time.Millisecond
	if s.BreakAfter != nil {
		r.BreakAfter = *s.BreakAfter
	}
	if s.Raw != nil {
		r.Raw = []byte(*s.Raw)
	}
	switch {
	case s.Reset:
		r.Abort = wire.AbortReset
	case s.DropTunnel:
		r.Abort = wire.AbortDrop
	}
	return r
}

// Scripts holds the installed scripts in installation order; the first match wins. It also
// holds back the requests that stall scripts answered with silence, until they are released.
type Scripts struct {
	mu       sync.Mutex
	list     []*Script
	nextID   int
	released chan struct{} // closed, and replaced, when held requests may go
}

// Release lets every request held by a stall script go.
func (s *Scripts) Release() {
	s.mu.Lock()
	if s.released != nil {
		close(s.released)
	}
	s.released = make(chan struct{})
	s.mu.Unlock()
}

// Released is closed when the requests held until now are released.
func (s *Scripts) Released() <-chan struct{} {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.released == nil {
		s.released = make(chan struct{})
	}
	return s.released
}

// Add installs scripts after validating all of them.
func (s *Scripts) Add(list []*Script) ([]int, error) {
	for _, sc := range list {
		if err := sc.validate(); err != nil {
			return nil, err
		}
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	ids := []int{}
	for _, sc := range list {
		s.nextID++
		sc.ID = s.nextID
		sc.Used = 0
		s.list = append(s.list, sc)
		ids = append(ids, sc.ID)
	}
	return ids, nil
}

// Take returns the first matching script, removing it unless it is sticky.
func (s *Scripts) Take(component, method, path string) *Script {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, sc := range s.list {
		if sc.matches(component, method, path) {
			sc.Used++
			if !sc.Sticky {
				s.list = append(s.list[:i], s.list[i+1:]...)
			}
			copy := *sc
			return &copy
		}
	}
	return nil
}

// List returns copies of the installed scripts.
func (s *Scripts) List() []Script {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []Script{}
	for _, sc := range s.list {
		out = append(out, *sc)
	}
	return out
}

// Remove drops one script by id, or all with id 0.
func (s *Scripts) Remove(id int) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	if id == 0 {
		s.list = nil
		return true
	}
	for i, sc := range s.list {
		if sc.ID == id {
			s.list = append(s.list[:i], s.list[i+1:]...)
			return true
		}
	}
	return false
}
