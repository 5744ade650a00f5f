// Package wire reads and writes the HTTP/1.1 exchanges every component of the testbed
// serves: requests with their raw header block kept, answers in every framing a test may
// ask for (including broken ones), the platform's JSON error shape, and the route table
// the API handlers are dispatched through.
package wire

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"net/http/httputil"
	"net/url"
	"strings"
	"time"
)

// Header is one header line as it arrived or as it is sent: name spelt as on the wire.
type Header struct {
	Name  string
	Value string
}

// MarshalJSON writes a header as a two-element array, which keeps order and case readable
// in the request log.
func (h Header) MarshalJSON() ([]byte, error) { return json.Marshal([2]string{h.Name, h.Value}) }

// UnmarshalJSON accepts the same two-element array.
func (h *Header) UnmarshalJSON(b []byte) error {
	var pair [2]string
	if err := json.Unmarshal(b, &pair); err != nil {
		return fmt.Errorf("header must be [name, value]: %w", err)
	}
	h.Name, h.Value = pair[0], pair[1]
	return nil
}

// Request is one HTTP/1.1 request as a component received it. The raw header block is kept
// besides net/http's parse so tests can check order and spelling of what a client sent.
type Request struct {
	Method   string
	Target   string
	Proto    string
	Host     string
	Headers  []Header
	Header   http.Header
	URL      *url.URL
	Body     []byte
	Chunked  bool
	ClientCN string
	TunnelID int

	// Abort resets the request's stream or drops its tunnel (AbortReset, AbortDrop); nil
	// where the request did not come on a tunnel stream.
	Abort func(kind string)

	// Body framing as announced in the head; the body itself is read by ReadBody.
	contentLength int64
}

const (
	maxHeadBytes = 64 << 10
	maxBodyBytes = 64 << 20
)

var errHeadTooLarge = errors.New("request head too large")

// ReadHead reads the request line and header block. Only the head is consumed, so whatever
// follows (a body, or for CONNECT the tunnelled bytes) stays in br.
func ReadHead(br *bufio.Reader) (*Request, error) {
	var raw bytes.Buffer
	var lines []string
	for {
		line, err := br.ReadString('\n')
		if err != nil {
			if err == io.EOF && raw.Len() == 0 && line == "" {
				return nil, io.EOF
			}
			if err == io.EOF {
				err = io.ErrUnexpectedEOF
			}
			return nil, err
		}
		raw.WriteString(line)
		if raw.Len() > maxHeadBytes {
			return nil, errHeadTooLarge
		}
		trimmed := strings.TrimRight(line, "\r\n")
		if trimmed == "" {
			if len(lines) == 0 {
				raw.Reset() // tolerate stray blank lines before a request line
				continue
			}
			break
		}
		lines = append(lines, trimmed)
	}
	hr, err := http.ReadRequest(bufio.NewReader(bytes.NewReader(raw.Bytes())))
	if err != nil {
		return nil, err
	}
	req := &Request{
		Method: hr.Method,
		Target: hr.RequestURI,
		Proto:  hr.Proto,
		Host:   hr.Host,
		Header: hr.Header,
		URL:    hr.URL,
	}
	for _, l := range lines[1:] {
		name, value, _ := strings.Cut(l, ":")
		req.Headers = append(req.Headers, Header{Name: name, Value: strings.TrimSpace(value)})
	}
	for _, te := range hr.TransferEncoding {
		if strings.EqualFold(te, "chunked") {
			req.Chunked = true
		}
	}
	req.contentLength = hr.ContentLength
	return req, nil
}

// ReadBody reads exactly the body the head announced, leaving br at the next request.
func ReadBody(br *bufio.Reader, req *Request) error {
	switch {
	case req.Chunked:
		body, err := io.ReadAll(io.LimitReader(httputil.NewChunkedReader(br), maxBodyBytes))
		if err != nil {
			return fmt.Errorf("read chunked body: %w", err)
		}
		// The chunked reader stops after the last-chunk line; the trailer section and its
		// blank line follow.
		for {
			line, err := br.ReadString('\n')
			if err != nil {
				return fmt.Errorf("read trailer: %w", err)
			}
			if strings.TrimRight(line, "\r\n") == "" {
				break
			}
		}
		req.Body = body
	case req.contentLength > 0:
		if req.contentLength > maxBodyBytes {
			return fmt.Errorf("body of %d bytes is too large", req.contentLength)
		}
		body := make([]byte, req.contentLength)
		if _, err := io.ReadFull(br, body); err != nil {
			return fmt.Errorf("read body: %w", err)
		}
		req.Body = body
	}
	return nil
}

// WantsClose reports whether the connection must end after this request.
func (r *Request) WantsClose() bool {
	if r.Proto == "HTTP/1.0" {
		return !strings.EqualFold(r.Header.Get("Connection"), "keep-alive")
	}
	return strings.EqualFold(r.Header.Get("Connection"), "close")
}

// SSEEvent is one Server-Sent Event. Data may be a JSON value (written compactly) or a JSON
// string (written as it stands). Raw, when set, replaces the whole event text.
type SSEEvent struct {
	Event   string          `json:"event,omitempty"`
	Data    json.RawMessage `json:"data,omitempty"`
	Raw     *string         `json:"raw,omitempty"`
	DelayMS int             `json:"delay_ms,omitempty"`
}

func (e SSEEvent) Text() string {
	if e.Raw != nil {
		return *e.Raw
	}
	var b strings.Builder
	if e.Event != "" {
		b.WriteString("event: " + e.Event + "\n")
	}
	if len(e.Data) > 0 {
		var s string
		if json.Unmarshal(e.Data, &s) == nil {
			b.WriteString("data: " + s + "\n")
		} else {
			var compact bytes.Buffer
			if json.Compact(&compact, e.Data) != nil {
				compact.Reset()
				compact.Write(e.Data)
			}
			b.WriteString("data: " + compact.String() + "\n")
		}
	}
	b.WriteString("\n")
	return b.String()
}

// Event builds an SSEEvent from a Go value.
func Event(name string, payload any) SSEEvent {
	data, _ := json.Marshal(payload)
	return SSEEvent{Event: name, Data: data}
}

// Response is what a component answers. The zero framing is Content-Length; event streams
// default to chunked coding, the way an HTTP server flushes them.
type Response struct {
	Status   int
	Reason   string // empty: the standard text
	NoReason bool   // status line without a reason phrase
	Headers  []Header
	Body     []byte
	Events   []SSEEvent
	Framing  string // "length", "chunked", "close", or "none" (CONNECT: raw bytes follow)

	// Stream, when set, produces the body incrementally: each write is sent at once.
	Stream func(w io.Writer) error

	Delay      time.Duration
	BreakAfter int  // < 0: send everything; otherwise close after this many body bytes
	Close      bool // close the connection after the answer

	// Raw, when not nil, is written instead of the whole answer.
	Raw []byte
	// Abort, when set, ends the exchange by resetting the stream or dropping the tunnel
	// after what BreakAfter or Raw let through (nothing when neither is given).
	Abort string
}

// The ways a scripted answer can end its stream other than by closing it.
const (
	AbortReset = "reset"
	AbortDrop  = "drop"
)

// NewResponse is an empty answer with the given status, sent whole.
func NewResponse(status int) *Response { return &Response{Status: status, BreakAfter: -1} }

// JSONResponse answers with a JSON body.
func JSONResponse(status int, v any) *Response {
	body, err := json.Marshal(v)
	if err != nil {
		body = []byte(`{"message":"internal: cannot encode answer"}`)
		status = http.StatusInternalServerError
	}
	r := NewResponse(status)
	r.Headers = []Header{{"Content-Type", "application/json"}}
	r.Body = append(body, '\n')
	return r
}

// ErrorResponse answers with the platform's error shape.
func ErrorResponse(status int, format string, args ...any) *Response {
	return JSONResponse(status, map[string]string{"message": fmt.Sprintf(format, args...)})
}

// TextResponse answers with a plain-text body.
func TextResponse(status int, text string) *Response {
	r := NewResponse(status)
	r.Headers = []Header{{"Content-Type", "text/plain; charset=utf-8"}}
	r.Body = []byte(text)
	return r
}

// SSEResponse answers with an event stream.
func SSEResponse(events []SSEEvent) *Response {
	r := NewResponse(http.StatusOK)
	r.Headers = []Header{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}
	r.Events = events
	return r
}

// HasHeader reports whether the answer sets a header of its own, whatever its case.
func (r *Response) HasHeader(name string) bool {
	for _, h := range r.Headers {
		if strings.EqualFold(h.Name, name) {
			return true
		}
	}
	return false
}

// BodyFraming is how the body is delimited on the wire, the default filled in.
func (r *Response) BodyFraming() string {
	if r.Framing != "" {
		return r.Framing
	}
	if r.Events != nil || r.Stream != nil {
		return "chunked"
	}
	return "length"
}

// ErrBrokenOff tells the caller the answer was cut short on purpose and the connection
// must be closed.
var ErrBrokenOff = errors.New("answer broken off")

// WriteResponse writes the whole answer. It returns ErrBrokenOff when BreakAfter cut it,
// in which case the caller closes the connection without further ado.
func WriteResponse(w *bufio.Writer, req *Request, r *Response) error {
	if r.Delay > 0 {
		time.Sleep(r.Delay)
	}
	if r.Raw != nil {
		w.Write(r.Raw)
		w.Flush()
		return ErrBrokenOff
	}
	framing := r.BodyFraming()
	reason := r.Reason
	if reason == "" {
		reason = http.StatusText(r.Status)
	}
	if r.NoReason {
		fmt.Fprintf(w, "HTTP/1.1 %03d\r\n", r.Status)
	} else {
		fmt.Fprintf(w, "HTTP/1.1 %03d %s\r\n", r.Status, reason)
	}
	for _, h := range r.Headers {
		fmt.Fprintf(w, "%s: %s\r\n", h.Name, h.Value)
	}
	if !r.HasHeader("Date") {
		fmt.Fprintf(w, "Date: %s\r\n", time.Now().UTC().Format(http.TimeFormat))
	}
	noBody := r.Status == http.StatusNoContent || r.Status == http.StatusNotModified ||
		(r.Status >= 100 && r.Status < 200) || (req != nil && req.Method == http.MethodHead)
	switch {
	case noBody:
	case framing == "chunked":
		if !r.HasHeader("Transfer-Encoding") {
			w.WriteString("Transfer-Encoding: chunked\r\n")
		}
	case framing == "none":
		// An answer whose following bytes belong to something else: a CONNECT tunnel.
	case framing == "close":
		if !r.HasHeader("Connection") {
			w.WriteString("Connection: close\r\n")
		}
	default:
		if !r.HasHeader("Content-Length") {
			fmt.Fprintf(w, "Content-Length: %d\r\n", len(r.BodyBytes()))
		}
	}
	if r.Close && framing != "close" && !r.HasHeader("Connection") {
		w.WriteString("Connection: close\r\n")
	}
	w.WriteString("\r\n")
	if noBody {
		return w.Flush()
	}

	bw := &bodyWriter{w: w, chunked: framing == "chunked", left: r.BreakAfter}
	var err error
	switch {
	case r.Stream != nil:
		err = r.Stream(bw)
	case r.Events != nil:
		for _, e := range r.Events {
			if e.DelayMS > 0 {
				if err = w.Flush(); err != nil {
					return err
				}
				time.Sleep(time.Duration(e.DelayMS) * time.Millisecond)
			}
			if _, err = bw.Write([]byte(e.Text())); err != nil {
				break
			}
		}
	default:
		_, err = bw.Write(r.Body)
	}
	if err != nil {
		if errors.Is(err, ErrBrokenOff) {
			w.Flush()
		}
		return err
	}
	if bw.chunked {
		w.WriteString("0\r\n\r\n")
	}
	return w.Flush()
}

// BodyBytes is the body as a Content-Length answer sends it.
func (r *Response) BodyBytes() []byte {
	if r.Events != nil {
		var b bytes.Buffer
		for _, e := range r.Events {
			b.WriteString(e.Text())
		}
		return b.Bytes()
	}
	return r.Body
}

// bodyWriter frames body bytes and cuts them off after a budget when one is set. Every
// write is flushed so that streamed events reach the client as they are produced.
type bodyWriter struct {
	w       *bufio.Writer
	chunked bool
	left    int // < 0: unlimited
}

func (b *bodyWriter) Write(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, nil
	}
	broken := false
	n := len(p)
	if b.left >= 0 && len(p) > b.left {
		p, broken = p[:b.left], true
	}
	if len(p) > 0 {
		if b.chunked {
			fmt.Fprintf(b.w, "%x\r\n", len(p))
		}
		b.w.Write(p)
		if b.chunked {
			b.w.WriteString("\r\n")
		}
		if b.left >= 0 {
			b.left -= len(p)
		}
	}
	if broken {
		return len(p), ErrBrokenOff
	}
	if err := b.w.Flush(); err != nil {
		return 0, err
	}
	return n, nil
}
