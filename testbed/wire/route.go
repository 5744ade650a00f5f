package wire

import "strings"

// Route binds a method and a path pattern to a handler. A pattern is "/"-separated
// segments below the API's prefix; "{}" matches any one segment, which is handed to the
// handler as a parameter. The provisioner and both sandbox runtimes dispatch through
// tables of routes, so that every API answers an unknown path and a wrong method alike.
type Route[H any] struct {
	Method  string
	Pattern string
	Handle  H
}

// Match finds the route serving req below prefix and the parameters its pattern captured.
// When none does, it returns the answer instead: 405 when some route serves the path under
// another method, 404 otherwise. Routes are tried in order; the first match wins.
func Match[H any](routes []Route[H], req *Request, prefix string) (H, []string, *Response) {
	var none H
	seg, ok := PathSegments(req, prefix)
	if !ok {
		return none, nil, NoEndpoint(req)
	}
	pathMatched := false
	for _, r := range routes {
		want := strings.Split(r.Pattern, "/")
		if len(want) != len(seg) {
			continue
		}
		var params []string
		match := true
		for i, w := range want {
			if w == "{}" {
				params = append(params, seg[i])
			} else if w != seg[i] {
				match = false
				break
			}
		}
		if !match {
			continue
		}
		pathMatched = true
		if r.Method != req.Method {
			continue
		}
		return r.Handle, params, nil
	}
	if pathMatched {
		return none, nil, NotAllowed(req)
	}
	return none, nil, NoEndpoint(req)
}
