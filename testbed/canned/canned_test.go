package canned

import (
	"net"
	"strings"
	"testing"
	"time"

	"corvane/testbed/broker"
	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
	"corvane/testbed/wire/wiretest"
)

func TestRuntimeFilesShellAndBackground(t *testing.T) {
	rt := New(nil)
	sb := sandbox.Ref{ID: "s"}
	rt.Created(sb)
	handle := func(r *wire.Request) *wire.Response { return rt.Handle(sb, r) }
	wiretest.RunSteps(t, handle, []wiretest.Step{
		{"POST", "/v1/shell/exec", `{"command":"cat /etc/sandbox/docs/README.md"}`, 200, "Sandbox recipes"},
		{"POST", "/v1/shell/exec", `{"command":"echo 'a  b' c","id":"s1"}`, 200, `"output":"a  b c\n"`},
		{"POST", "/v1/shell/exec", `{"command":"exit 3"}`, 200, `"exit_code":3`},
		{"POST", "/v1/shell/exec", `{"command":"sleep 10","timeout":1}`, 200, `"status":"hard_timeout"`},
		{"POST", "/v1/shell/exec", `{"command":"frobnicate"}`, 200, `"exit_code":127`},
		{"POST", "/v1/shell/exec", `{"command":""}`, 200, `"success":false`},
		{"POST", "/v1/file/write", `{"file":"/workspace/projects/web/main.py","content":"a\nb\nc\n"}`, 200, `"bytes_written":6`},
		{"POST", "/v1/file/write", `{"file":"projects/web/main.py","content":"d\n","append":true}`, 200, `"size":8`},
		{"POST", "/v1/file/read", `{"file":"/workspace/projects/web/main.py","start_line":2,"end_line":3}`, 200, `"content":"b\nc\n"`},
		{"POST", "/v1/file/read", `{"file":"/etc/sandbox/creds/token"}`, 403, "not allowed"},
		{"POST", "/v1/file/read", `{"file":"/nope"}`, 404, "file not found"},
		{"POST", "/v1/file/list", `{"path":"/workspace","recursive":true}`, 200, `"path":"/workspace/projects/web/main.py"`},
		{"POST", "/v1/file/list", `{"path":"/missing"}`, 404, "directory not found"},
		{"POST", "/v1/file/find", `{"path":"/workspace","glob":"*.py"}`, 200, `"files":["/workspace/projects/web/main.py"]`},
		{"POST", "/v1/file/search", `{"file":"/workspace/projects/web/main.py","regex":"^[bc]$"}`, 200, `"matches":[{"line":2,"text":"b"},{"line":3,"text":"c"}]`},
		{"POST", "/v1/file/search", `{"file":"/workspace/projects/web/main.py","regex":"("}`, 400, "bad regex"},
		{"POST", "/v1/file/replace", `{"file":"/workspace/projects/web/main.py","old_str":"b","new_str":"B"}`, 200, `"replacements":1`},
		{"POST", "/v1/file/replace", `{"file":"/workspace/projects/web/main.py","old_str":"zz","new_str":""}`, 400, "not found"},
		{"POST", "/v1/shell/background", `{"command":"echo started"}`, 200, `"id":"bg-1"`},
		{"POST", "/v1/shell/background", `{"command":"python -m http.server"}`, 200, `"id":"bg-2"`},
		{"GET", "/v1/shell/background/bg-1/logs?cursor=0", "", 200, `{"cursor":8,"done":true,"id":"bg-1","output":"started\n"}`},
		{"GET", "/v1/shell/background/bg-1/logs?cursor=8", "", 200, `"output":""}`},
		{"GET", "/v1/shell/background/bg-2", "", 200, `"status":"running"`},
		{"POST", "/v1/shell/background/bg-2/interrupt", "", 200, `"status":"interrupted"`},
		{"GET", "/v1/shell/background", "", 200, `"id":"bg-2"`},
		{"GET", "/v1/shell/background/bg-9", "", 404, "not found"},
		{"POST", "/v1/project/start-all", "", 200, `"started":["web"]`},
		{"POST", "/v1/project/restart", `{"name":"web"}`, 200, `"restarts":1`},
		{"GET", "/v1/project/list", "", 200, `"name":"web"`},
		{"GET", "/v1/project/logs?name=web", "", 200, "restarted"},
		{"POST", "/v1/project/stop", `{"name":"api"}`, 404, "not found"},
		{"POST", "/v1/project/start", `{}`, 400, "name is required"},
		{"GET", "/v1/shell/exec", "", 405, "not allowed"},
		{"POST", "/v1/nothing", "", 404, "no such endpoint"},
	})
}

func TestRuntimePortWaitFollowsThePortMap(t *testing.T) {
	ln, _ := net.Listen("tcp", "127.0.0.1:0")
	defer ln.Close()
	ports := &broker.PortMap{}
	ports.Set("s", 3000, ln.Addr().String())
	rt := New(func(sb string, port int, d time.Duration) (net.Conn, error) {
		return net.DialTimeout("tcp", ports.Resolve(sb, port), d)
	})
	sb := sandbox.Ref{ID: "s"}
	handle := func(r *wire.Request) *wire.Response { return rt.Handle(sb, r) }
	wiretest.RunSteps(t, handle, []wiretest.Step{
		{"POST", "/v1/ports/wait", `{"port":3000,"timeout_seconds":1}`, 200, `"ready":true`},
		{"POST", "/v1/ports/wait", `{"port":0}`, 400, "out of range"},
	})
}

// The event stream of an execution, byte for byte as the client parses it.
func TestRuntimeCodeExecution(t *testing.T) {
	rt := New(nil)
	sb := sandbox.Ref{ID: "s"}
	handle := func(r *wire.Request) *wire.Response { return rt.Handle(sb, r) }
	wiretest.RunSteps(t, handle, []wiretest.Step{
		{"POST", "/v1/code/contexts/k1/exec", `{"code":"1"}`, 404, "context not found"},
		{"POST", "/v1/code/contexts", `{"context_id":"k1"}`, 201, `"language":"python"`},
		{"POST", "/v1/code/contexts", `{"context_id":"k1"}`, 409, `context \"k1\" already exists`},
		{"POST", "/v1/code/contexts", `{"language":"ruby"}`, 400, "unsupported language"},
	})
	r := handle(wiretest.Request(t, "POST", "/v1/code/contexts/k1/exec", `{"code":"x = 'hi'\nprint(x)\nprint('oops', file=sys.stderr)\nx"}`))
	want := "event: stream\ndata: {\"name\":\"stdout\",\"text\":\"hi\\n\"}\n\n" +
		"event: stream\ndata: {\"name\":\"stderr\",\"text\":\"oops\\n\"}\n\n" +
		"event: result\ndata: {\"data\":{\"text/plain\":\"hi\"},\"execution_count\":1}\n\n" +
		"event: reply\ndata: {\"execution_count\":1,\"status\":\"ok\"}\n\n" +
		"event: done\ndata: {\"dropped\":0}\n\n"
	if got := string(r.BodyBytes()); got != want || r.Status != 200 || r.BodyFraming() != "chunked" ||
		!r.HasHeader("Content-Type") || r.Headers[0].Value != "text/event-stream" {
		t.Fatalf("stream:\n%s\nwant:\n%s", got, want)
	}
	r = handle(wiretest.Request(t, "POST", "/v1/code/contexts/k1/exec", `{"code":"plt.show()\nraise ValueError(\"bad\")"}`))
	got := string(r.BodyBytes())
	for _, part := range []string{"event: display\ndata: {\"data\":{\"image/png\":\"iVBOR",
		"event: error\ndata: {\"ename\":\"ValueError\",\"evalue\":\"bad\",\"traceback\":[",
		"event: reply\ndata: {\"execution_count\":2,\"status\":\"error\"}"} {
		if !strings.Contains(got, part) {
			t.Fatalf("stream lacks %q:\n%s", part, got)
		}
	}
	r = handle(wiretest.Request(t, "POST", "/v1/code/contexts/k1/exec", `{"code":"time.sleep(5)","timeout":1}`))
	if !strings.Contains(string(r.BodyBytes()), `"ename":"TimeoutError"`) {
		t.Fatalf("timeout not reported: %s", r.BodyBytes())
	}
	wiretest.RunSteps(t, handle, []wiretest.Step{
		{"DELETE", "/v1/code/contexts/k1", "", 200, `"closed":true`},
		{"DELETE", "/v1/code/contexts/k1", "", 200, `"closed":false`},
	})
}
