// Package wiretest drives API handlers in tests without a connection: requests built the
// way the wire reader builds them, and a table of steps checked against the answers.
package wiretest

import (
	"bufio"
	"encoding/json"
	"strconv"
	"strings"
	"testing"

	"corvane/testbed/wire"
)

// Request builds a Request the way wire.ReadHead and wire.ReadBody would, with the
// X-Cluster a tunnelled request carries.
func Request(t *testing.T, method, target, body string) *wire.Request {
	t.Helper()
	raw := method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-Cluster: dev\r\n"
	if body != "" {
		raw += "Content-Length: " + strconv.Itoa(len(body)) + "\r\n"
	}
	br := bufio.NewReader(strings.NewReader(raw + "\r\n" + body))
	req, err := wire.ReadHead(br)
	if err != nil {
		t.Fatal(err)
	}
	if err := wire.ReadBody(br, req); err != nil {
		t.Fatal(err)
	}
	return req
}

// Step is one request and what its answer must be. It names a struct literal rather than
// defining a type, so that tables of steps in other packages may stay positional.
type Step = struct {
	Method, Target, Body string
	Status               int
	Want                 string // substring of the answer body
}

// RunSteps sends the steps in order and checks each answer; an error answer must carry the
// platform's {"message"} shape.
func RunSteps(t *testing.T, handle func(*wire.Request) *wire.Response, steps []Step) {
	t.Helper()
	for i, s := range steps {
		r := handle(Request(t, s.Method, s.Target, s.Body))
		if r.Status != s.Status || !strings.Contains(string(r.BodyBytes()), s.Want) {
			t.Fatalf("step %d %s %s: %d %s, want %d containing %q", i, s.Method, s.Target, r.Status,
				r.BodyBytes(), s.Status, s.Want)
		}
		if s.Status >= 400 {
			var m map[string]any
			if json.Unmarshal(r.Body, &m) != nil || m["message"] == "" {
				t.Fatalf("step %d: error body %q lacks a message", i, r.Body)
			}
		}
	}
}
