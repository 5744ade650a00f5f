package wire

import (
	"bufio"
	"bytes"
	"io"
	"net/url"
	"reflect"
	"strconv"
	"strings"
	"testing"
)

func TestReadHeadKeepsWireOrderAndSpelling(t *testing.T) {
	raw := "POST /api/x?q=1 HTTP/1.1\r\nhost: h:1\r\nX-cluster: dev\r\nTransfer-Encoding: chunked\r\nx-a:  v  \r\n\r\n" +
		"3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer-X: t\r\n\r\nNEXT"
	br := bufio.NewReader(strings.NewReader(raw))
	req, err := ReadHead(br)
	if err != nil {
		t.Fatal(err)
	}
	want := []Header{{"host", "h:1"}, {"X-cluster", "dev"}, {"Transfer-Encoding", "chunked"}, {"x-a", "v"}}
	if !reflect.DeepEqual(req.Headers, want) || req.Host != "h:1" || req.Target != "/api/x?q=1" ||
		req.Header.Get("X-Cluster") != "dev" || !req.Chunked {
		t.Fatalf("%+v", req)
	}
	if err := ReadBody(br, req); err != nil || string(req.Body) != "abcde" {
		t.Fatalf("body %q %v", req.Body, err)
	}
	if rest, _ := io.ReadAll(br); string(rest) != "NEXT" {
		t.Fatalf("body reader overran into %q", rest)
	}
}

func TestReadHeadSkipsBlankLinesBeforeTheRequest(t *testing.T) {
	req, err := ReadHead(bufio.NewReader(strings.NewReader("\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n")))
	if err != nil || req.Target != "/a" {
		t.Fatalf("%+v %v", req, err)
	}
}

func TestReadHeadRejectsMalformedRequests(t *testing.T) {
	for _, raw := range []string{"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"} {
		if _, err := ReadHead(bufio.NewReader(strings.NewReader(raw))); err == nil {
			t.Errorf("accepted %q", raw)
		}
	}
}

func TestWriteResponseFramings(t *testing.T) {
	brk := 3
	cases := []struct {
		name string
		resp *Response
		want string
	}{
		{"length", &Response{Status: 200, BreakAfter: -1, Body: []byte("hi")}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
		{"no reason", &Response{Status: 200, NoReason: true, BreakAfter: -1}, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
		{"chunked", &Response{Status: 200, BreakAfter: -1, Framing: "chunked", Body: []byte("hi")},
			"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
		{"close", &Response{Status: 500, BreakAfter: -1, Framing: "close", Body: []byte("x")},
			"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\nx"},
		{"none", &Response{Status: 200, Reason: "Connection established", BreakAfter: -1, Framing: "none", Body: []byte("raw")},
			"HTTP/1.1 200 Connection established\r\n\r\nraw"},
		{"no content", &Response{Status: 204, BreakAfter: -1, Body: []byte("ignored")}, "HTTP/1.1 204 No Content\r\n\r\n"},
		{"broken off", &Response{Status: 200, BreakAfter: brk, Body: []byte("abcdef")}, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var b bytes.Buffer
			c.resp.Headers = append(c.resp.Headers, Header{"Date", "d"})
			err := WriteResponse(bufio.NewWriter(&b), nil, c.resp)
			got := strings.Replace(b.String(), "Date: d\r\n", "", 1)
			if got != c.want {
				t.Fatalf("got %q want %q", got, c.want)
			}
			if (err == ErrBrokenOff) != (c.name == "broken off") {
				t.Fatalf("err %v", err)
			}
		})
	}
}

func TestMatchRoutes(t *testing.T) {
	routes := []Route[string]{
		{"GET", "items", "list"},
		{"POST", "items", "create"},
		{"GET", "items/{}", "get"},
		{"POST", "items/{}/run", "run"},
	}
	cases := []struct {
		method, target string
		want           string // handler, or the status of the answer
		params         []string
	}{
		{"GET", "/v1/items", "list", nil},
		{"POST", "/v1/items", "create", nil},
		{"GET", "/v1/items/a%2Fb", "get", []string{"a/b"}},
		{"POST", "/v1/items/x/run", "run", []string{"x"}},
		{"DELETE", "/v1/items", "405", nil},
		{"GET", "/v1/items/x/run", "405", nil},
		{"GET", "/v1/items/x/y", "404", nil},
		{"GET", "/v1/", "404", nil},
		{"GET", "/v2/items", "404", nil},
	}
	for _, c := range cases {
		u, _ := url.ParseRequestURI(c.target)
		h, params, resp := Match(routes, &Request{Method: c.method, URL: u}, "/v1/")
		got := h
		if resp != nil {
			got = strconv.Itoa(resp.Status)
		}
		if got != c.want || !reflect.DeepEqual(params, c.params) {
			t.Errorf("%s %s: %q %q, want %q %q", c.method, c.target, got, params, c.want, c.params)
		}
	}
}
