package wire

import (
	"encoding/json"
	"net/http"
	"net/url"
	"strings"
)

// DecodeBody reads a JSON object body into v; an empty body reads as {}. A body that does
// not decode is answered 400 with the returned response.
func DecodeBody(req *Request, v any) *Response {
	if len(strings.TrimSpace(string(req.Body))) == 0 {
		return nil
	}
	if err := json.Unmarshal(req.Body, v); err != nil {
		return ErrorResponse(http.StatusBadRequest, "invalid JSON body: %v", err)
	}
	return nil
}

// PathSegments splits an escaped path below prefix into unescaped segments, so that an
// identifier holding an encoded "/" stays one segment.
func PathSegments(req *Request, prefix string) ([]string, bool) {
	escaped := req.URL.EscapedPath()
	if !strings.HasPrefix(escaped, prefix) {
		return nil, false
	}
	rest := strings.TrimPrefix(escaped, prefix)
	if rest == "" {
		return []string{}, true
	}
	parts := strings.Split(rest, "/")
	for i, part := range parts {
		u, err := url.PathUnescape(part)
		if err != nil {
			return nil, false
		}
		parts[i] = u
	}
	return parts, true
}

// NotAllowed answers a path that is served, but not under this method.
func NotAllowed(req *Request) *Response {
	return ErrorResponse(http.StatusMethodNotAllowed, "method %s not allowed on %s", req.Method, req.URL.Path)
}

// NoEndpoint answers a path nothing serves.
func NoEndpoint(req *Request) *Response {
	return ErrorResponse(http.StatusNotFound, "no such endpoint: %s %s", req.Method, req.URL.Path)
}
