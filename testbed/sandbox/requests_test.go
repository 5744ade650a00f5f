package sandbox

import (
	"fmt"
	"testing"
	"time"

	"corvane/testbed/wire"
	"corvane/testbed/wire/wiretest"
)

// Both runtimes refuse through these checks: what one refuses, the other does too.
func TestRequestsAreRefusedAlike(t *testing.T) {
	decode := func(req *wire.Request, target string) *wire.Response {
		switch target {
		case "file/write":
			_, r := Decode[FileWriteRequest](req)
			return r
		case "file/find":
			_, r := Decode[FileFindRequest](req)
			return r
		case "file/search":
			_, r := Decode[FileSearchRequest](req)
			return r
		case "file/replace":
			_, r := Decode[FileReplaceRequest](req)
			return r
		case "shell/background":
			_, r := Decode[BgStartRequest](req)
			return r
		case "ports/wait":
			_, r := Decode[PortWaitRequest](req)
			return r
		case "project/start":
			_, r := Decode[ProjectNameRequest](req)
			return r
		case "code/contexts":
			_, r := Decode[CodeContextCreateRequest](req)
			return r
		}
		t.Fatalf("no record for %s", target)
		return nil
	}
	cases := []struct {
		target, body string
		want         string // the refusal's message; "" when the request holds
	}{
		{"file/write", `{"content":"x"}`, "file is required"},
		{"file/write", `{"file":"a","content":""}`, ""},
		{"file/find", `{"path":"/workspace"}`, "glob is required"},
		{"file/find", `{"glob":"[a"}`, `bad glob \"[a\": syntax error in pattern`},
		{"file/search", `{"file":"a","regex":"("}`, "bad regex: error parsing regexp: missing closing ): `(`"},
		{"file/replace", `{"file":"a","old_str":"","new_str":"x"}`, "old_str is required"},
		{"shell/background", `{"command":"  "}`, "command is required"},
		{"shell/background", `{"command":"env","env":{"1X":"y"}}`, `invalid env var name \"1X\"`},
		{"shell/background", `{"command":"env","env":{"A_1":"y"}}`, ""},
		{"ports/wait", `{"port":0}`, "port 0 out of range"},
		{"ports/wait", `{"port":65536}`, "port 65536 out of range"},
		{"project/start", `{}`, "name is required"},
		{"code/contexts", `{"language":"ruby"}`, `unsupported language \"ruby\" (python)`},
		{"code/contexts", `{"language":"python3"}`, ""},
		{"file/write", `{"file":`, "invalid JSON body: unexpected end of JSON input"},
	}
	for _, c := range cases {
		r := decode(wiretest.Request(t, "POST", "/v1/"+c.target, c.body), c.target)
		switch {
		case c.want == "" && r != nil:
			t.Errorf("%s %s: refused: %s", c.target, c.body, r.Body)
		case c.want != "" && (r == nil || r.Status != 400 || string(r.Body) != `{"message":"`+c.want+"\"}\n"):
			t.Errorf("%s %s: %s, want 400 %q", c.target, c.body, describe(r), c.want)
		}
	}
}

// The budget a runtime grants: the caller's, its default when none is given, and its cap.
func TestBudgets(t *testing.T) {
	cases := []struct {
		name string
		got  time.Duration
		want time.Duration
	}{
		{"exec, none given", ExecRequest{}.Budget(), 120 * time.Second},
		{"exec, given", ExecRequest{Timeout: 0.5}.Budget(), 500 * time.Millisecond},
		{"exec, beyond a day", ExecRequest{Timeout: 1e12}.Budget(), 24 * time.Hour},
		{"code, none given", CodeExecRequest{}.Budget(), 30 * time.Second},
		{"code, given", CodeExecRequest{Timeout: 2}.Budget(), 2 * time.Second},
		{"code, negative", CodeExecRequest{Timeout: -1}.Budget(), 30 * time.Second},
		{"port, none given", PortWaitRequest{Port: 1}.Budget(), 30 * time.Second},
		{"port, given", PortWaitRequest{Port: 1, TimeoutSeconds: 300}.Budget(), 300 * time.Second},
		{"port, beyond the cap", PortWaitRequest{Port: 1, TimeoutSeconds: 3600}.Budget(), 10 * time.Minute},
	}
	for _, c := range cases {
		if c.got != c.want {
			t.Errorf("%s: %v, want %v", c.name, c.got, c.want)
		}
	}
}

func TestFindGlobs(t *testing.T) {
	cases := []struct {
		glob, rel string
		want      bool
	}{
		{"*.py", "x.py", true},
		{"*.py", "src/deep/y.py", true}, // without a slash: the base name at any depth
		{"src/*.py", "src/x.py", true},
		{"src/*.py", "src/deep/y.py", false},
		{"**/*.py", "src/deep/y.py", true},
		{"**/*.py", "x.py", true},
		{"[!a]*.txt", "b.txt", true},
		{"[!a]*.txt", "a.txt", false},
		{"?.md", "ab.md", false},
	}
	for _, c := range cases {
		r := FileFindRequest{Glob: c.glob}
		if err := r.check(); err != nil {
			t.Fatalf("%s: %v", c.glob, err)
		}
		if got := r.Matches(c.rel); got != c.want {
			t.Errorf("%s against %s: %v", c.glob, c.rel, got)
		}
	}
}

func describe(r *wire.Response) string {
	if r == nil {
		return "accepted"
	}
	return fmt.Sprintf("%d %s", r.Status, r.Body)
}
