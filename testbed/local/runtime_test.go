package local

import (
	"bytes"
	"encoding/json"
	"io"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

// The local runtime re-executes its own binary as the agent inside bwrap; under go test
// that binary is the test binary.
func TestMain(m *testing.M) {
	if IsSandboxAgent() {
		RunSandboxAgent()
		return
	}
	os.Exit(m.Run())
}

type localFixture struct {
	t  *testing.T
	rt *Runtime
	sb sandbox.Ref
}

func newLocalFixture(t *testing.T, isolation string) *localFixture {
	t.Helper()
	if isolation == "bwrap" {
		// Where bubblewrap cannot isolate, the runtime runs sandboxes unisolated, and so do
		// these tests, saying so; CORVANE_LOCAL_ISOLATION pins one isolation.
		switch forced := DefaultIsolation(); {
		case forced == "none":
			t.Skipf("%s=none: the local runtime is tested without isolation only", IsolationEnv)
		case forced != "bwrap" && bwrapProbe() != nil:
			t.Skipf("bubblewrap cannot isolate here (%v): the local runtime is tested without isolation only", bwrapProbe())
		}
	}
	var log bytes.Buffer
	rt, err := New(Options{Root: t.TempDir(), Isolation: isolation, Log: &log})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(rt.Close)
	if isolation == "none" && !strings.Contains(log.String(), "WITHOUT isolation") {
		t.Fatalf("no notice about running without isolation: %q", log.String())
	}
	sb := sandbox.Ref{ID: "sb", URL: "http://sb-1.sandbox.invalid", Host: "sb-1.sandbox.invalid"}
	rt.Created(sb)
	return &localFixture{t: t, rt: rt, sb: sb}
}

func (f *localFixture) raw(method, target string, body any) *wire.Response {
	f.t.Helper()
	u, err := url.ParseRequestURI(target)
	if err != nil {
		f.t.Fatal(err)
	}
	req := &wire.Request{Method: method, Target: target, URL: u, Header: http.Header{}}
	if body != nil {
		req.Body, _ = json.Marshal(body)
	}
	return f.rt.Handle(f.sb, req)
}

// call answers with the status and the decoded JSON body (an event stream is returned as
// its text under "sse").
func (f *localFixture) call(method, target string, body any) (int, map[string]any) {
	f.t.Helper()
	r := f.raw(method, target, body)
	out := map[string]any{}
	if r.Stream != nil {
		var b bytes.Buffer
		r.Stream(&b)
		out["sse"] = b.String()
		return r.Status, out
	}
	if err := json.Unmarshal(r.Body, &out); err != nil {
		f.t.Fatalf("%s %s: body %q: %v", method, target, r.Body, err)
	}
	return r.Status, out
}

func (f *localFixture) exec(session, command string, timeout float64) map[string]any {
	f.t.Helper()
	st, out := f.call("POST", "/v1/shell/exec", map[string]any{"command": command, "id": session, "timeout": timeout})
	if st != 200 || out["success"] != true {
		f.t.Fatalf("exec %q: %d %v", command, st, out)
	}
	return out["data"].(map[string]any)
}

func (f *localFixture) write(file, content string) {
	f.t.Helper()
	if st, out := f.call("POST", "/v1/file/write", map[string]any{"file": file, "content": content}); st != 200 {
		f.t.Fatalf("write %s: %d %v", file, st, out)
	}
}

// exists tells whether a file is there, as the sandbox sees it.
func (f *localFixture) exists(file string) bool {
	f.t.Helper()
	st, _ := f.call("POST", "/v1/file/read", map[string]any{"file": file})
	return st == 200
}

// waitFor polls until cond holds. The tests wait for the event they assert on, however
// slow a loaded machine makes it, rather than for a time; the minute only ends a hang.
func (f *localFixture) waitFor(what string, cond func() bool) {
	f.t.Helper()
	deadline := time.Now().Add(time.Minute)
	for !cond() {
		if time.Now().After(deadline) {
			f.t.Fatalf("gave up waiting for %s", what)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// isolations lists the isolations each test runs under; newLocalFixture skips the ones
// this machine or CORVANE_LOCAL_ISOLATION rules out.
func isolations() []string {
	if DefaultIsolation() == "bwrap" {
		return []string{"bwrap"}
	}
	return []string{"none", "bwrap"}
}

var bwrapProbed struct {
	once sync.Once
	err  error
}

// bwrapProbe is probeBwrap, run once for the whole test binary.
func bwrapProbe() error {
	bwrapProbed.once.Do(func() { bwrapProbed.err = probeBwrap() })
	return bwrapProbed.err
}

func TestLocalFilesStayInTheWorkspace(t *testing.T) {
	for _, mode := range isolations() {
		t.Run(mode, func(t *testing.T) {
			f := newLocalFixture(t, mode)
			f.write("/workspace/a/b/c.txt", "one\ntwo\nthree\n")
			f.call("POST", "/v1/file/write", map[string]any{"file": "a/b/c.txt", "content": "four\n", "append": true})
			st, out := f.call("POST", "/v1/file/read", map[string]any{"file": "/workspace/a/b/c.txt", "start_line": 2, "end_line": 3})
			if st != 200 || out["content"] != "two\nthree\n" || out["total_lines"] != 4.0 {
				t.Fatalf("slice: %d %v", st, out)
			}
			_, out = f.call("POST", "/v1/file/search", map[string]any{"file": "/workspace/a/b/c.txt", "regex": "^t"})
			if m := out["matches"].([]any); len(m) != 2 || m[0].(map[string]any)["line"] != 2.0 {
				t.Fatalf("search: %v", out)
			}
			f.write("/workspace/src/x.py", "")
			f.write("/workspace/src/deep/y.py", "")
			_, out = f.call("POST", "/v1/file/find", map[string]any{"path": "/workspace", "glob": "**/*.py"})
			if got, _ := json.Marshal(out["files"]); string(got) != `["/workspace/src/deep/y.py","/workspace/src/x.py"]` {
				t.Fatalf("find: %s", got)
			}
			f.call("POST", "/v1/file/replace", map[string]any{"file": "/workspace/a/b/c.txt", "old_str": "o", "new_str": "0"})
			if _, out = f.call("POST", "/v1/file/read", map[string]any{"file": "/workspace/a/b/c.txt"}); out["content"] != "0ne\ntw0\nthree\nf0ur\n" {
				t.Fatalf("replace: %v", out)
			}

			// A link made inside the sandbox must not let the file tools out of it.
			f.exec("", "ln -s /etc evil && ln -s /workspace/a inside && ln -s ../../../.. up", 10)
			cases := []struct {
				file   string
				status int
			}{
				{"/etc/passwd", 403},
				{"/workspace/../etc/passwd", 403},
				{"../../etc/passwd", 403},
				{"/workspace/evil/passwd", 403},
				{"/workspace/up/etc/passwd", 403},
				{"/workspace/inside/b/c.txt", 200},
				{"/workspace/missing.txt", 404},
				{"/etc/sandbox/docs/projects.md", 200},
			}
			for _, c := range cases {
				if st, out := f.call("POST", "/v1/file/read", map[string]any{"file": c.file}); st != c.status {
					t.Errorf("read %s: %d %v, want %d", c.file, st, out, c.status)
				}
			}
			if st, _ := f.call("POST", "/v1/file/write", map[string]any{"file": "/workspace/evil/x", "content": "x"}); st != 403 {
				t.Errorf("write through a link out of the workspace: %d", st)
			}
		})
	}
}

func TestLocalShellSessionsAndTimeouts(t *testing.T) {
	for _, mode := range isolations() {
		t.Run(mode, func(t *testing.T) {
			f := newLocalFixture(t, mode)
			f.exec("s1", "mkdir -p d/e && cd d && export GREETING=hi", 10)
			d := f.exec("s1", "pwd; echo $GREETING; cat </dev/stdin; exit_code_check=1", 10)
			if d["output"] != "/workspace/d\nhi\n" || d["exit_code"] != 0.0 || d["status"] != "completed" {
				t.Fatalf("session state: %v", d)
			}
			if d := f.exec("s2", "pwd", 10); d["output"] != "/workspace\n" {
				t.Fatalf("another session shares state: %v", d)
			}
			if d := f.exec("s1", "false", 10); d["exit_code"] != 1.0 {
				t.Fatalf("exit code: %v", d)
			}
			if d := f.exec("s1", "echo 'unclosed", 10); d["exit_code"] != 2.0 {
				t.Fatalf("syntax error: %v", d)
			}
			// What the command printed before its timeout is kept. The mark it leaves after
			// printing tells whether the timeout landed after the print; on a machine too slow
			// for that, the budget doubles.
			for budget := 0.5; ; budget *= 2 {
				f.exec("s1", "rm -f printed", 10)
				start := time.Now()
				d = f.exec("s1", "echo before; touch printed; sleep 30", budget)
				// Killed at its budget, not after its sleep: ten seconds in all at the first.
				limit := time.Duration(budget*float64(time.Second)) + 9500*time.Millisecond
				if d["status"] != "hard_timeout" || time.Since(start) > limit {
					t.Fatalf("timeout: %v after %v", d, time.Since(start))
				}
				if f.exists("/workspace/d/printed") {
					if !strings.HasPrefix(d["output"].(string), "before\n") {
						t.Fatalf("output before the timeout lost: %v", d)
					}
					break
				}
				if budget > 30 {
					t.Fatalf("the command never ran before its timeout: %v", d)
				}
			}
			if d := f.exec("s1", "pwd", 10); d["output"] != "/workspace/d\n" {
				t.Fatalf("after a timeout the session starts over elsewhere: %v", d)
			}
			if d := f.exec("s1", "exit 7", 10); d["exit_code"] != 7.0 {
				t.Fatalf("exit: %v", d)
			}
			st, out := f.call("POST", "/v1/shell/exec", map[string]any{"command": "true", "exec_dir": "/workspace/nope"})
			if st != 200 || out["success"] != false {
				t.Fatalf("missing exec_dir: %v", out)
			}
		})
	}
}

func TestLocalBackgroundCommands(t *testing.T) {
	for _, mode := range isolations() {
		t.Run(mode, func(t *testing.T) {
			f := newLocalFixture(t, mode)
			_, out := f.call("POST", "/v1/shell/background", map[string]any{"command": "echo one; sleep 0.3; echo $WHO", "env": map[string]string{"WHO": "two"}})
			id := out["id"].(string)
			cursor, logs := 0.0, ""
			f.waitFor("the end of "+id, func() bool {
				_, l := f.call("GET", "/v1/shell/background/"+id+"/logs?cursor="+strconv.Itoa(int(cursor)), nil)
				logs += l["output"].(string)
				if l["cursor"].(float64) < cursor {
					t.Fatalf("cursor went back: %v", l)
				}
				cursor = l["cursor"].(float64)
				return l["done"] == true
			})
			if logs != "one\ntwo\n" || cursor != 8 {
				t.Fatalf("logs %q, cursor %v", logs, cursor)
			}
			if _, st := f.call("GET", "/v1/shell/background/"+id, nil); st["status"] != "exited" || st["exit_code"] != 0.0 {
				t.Fatalf("status: %v", st)
			}

			// Each command says when its trap is set: a TERM that came earlier would meet
			// bash's default and not the trap under test.
			trapped := func(id string) func() bool {
				return func() bool {
					_, l := f.call("GET", "/v1/shell/background/"+id+"/logs", nil)
					return strings.HasPrefix(l["output"].(string), "trapped\n")
				}
			}
			_, out = f.call("POST", "/v1/shell/background", map[string]any{"command": "trap 'echo bye; exit 3' TERM; echo trapped; while true; do sleep 0.05; done"})
			f.waitFor("the trap of "+out["id"].(string), trapped(out["id"].(string)))
			_, st := f.call("POST", "/v1/shell/background/"+out["id"].(string)+"/interrupt", nil)
			if st["status"] != "interrupted" {
				t.Fatalf("interrupt: %v", st)
			}
			_, out = f.call("POST", "/v1/shell/background", map[string]any{"command": "trap '' TERM; echo trapped; sleep 60"})
			f.waitFor("the trap of "+out["id"].(string), trapped(out["id"].(string)))
			start := time.Now()
			_, st = f.call("POST", "/v1/shell/background/"+out["id"].(string)+"/interrupt", nil)
			if st["status"] != "interrupted" || time.Since(start) < 4*time.Second {
				t.Fatalf("a command ignoring TERM is killed after the grace: %v after %v", st, time.Since(start))
			}
			_, list := f.call("GET", "/v1/shell/background", nil)
			if len(list["commands"].([]any)) != 3 {
				t.Fatalf("list: %v", list)
			}
		})
	}
}

func TestLocalProjectsStartInDependencyOrder(t *testing.T) {
	for _, mode := range isolations() {
		t.Run(mode, func(t *testing.T) {
			f := newLocalFixture(t, mode)
			f.rt.SetEnv(f.sb, map[string]string{"API_TOKEN": "s3cret"})
			f.write("/workspace/projects/zdb/.sandbox-project.json", `{"start_command":["python3","-m","http.server","18741","--bind","127.0.0.1"],
				"health_check":{"port":18741,"path":"/"}}`)
			f.write("/workspace/projects/web/.sandbox-project.json", `{"start_command":["bash","-c","echo token=$API_TOKEN mode=$MODE; echo from-file=$FROM_FILE; exec sleep 60"],
				"depends_on":["zdb"],"env":{"MODE":"dev"},"env_file":".env"}`)
			f.write("/workspace/projects/web/.env", "# comment\nFROM_FILE=\"yes\"\n")
			st, out := f.call("POST", "/v1/project/start", map[string]any{"name": "web"})
			if got, _ := json.Marshal(out["started"]); st != 200 || string(got) != `["zdb","web"]` {
				t.Fatalf("start: %d %v", st, out)
			}
			var api map[string]any
			f.waitFor("zdb to be healthy", func() bool {
				_, list := f.call("GET", "/v1/project/list", nil)
				for _, p := range list["projects"].([]any) {
					if p.(map[string]any)["name"] == "zdb" {
						api = p.(map[string]any)
					}
				}
				ports, _ := json.Marshal(api["ports"])
				return string(ports) == "[18741]" && api["health"] == "healthy"
			})
			if ports, _ := json.Marshal(api["ports"]); string(ports) != "[18741]" || api["status"] != "running" || api["health"] != "healthy" {
				t.Fatalf("api: %v", api)
			}
			conn, err := f.rt.DialSandbox("sb-1", 18741, time.Second)
			if err != nil {
				t.Fatalf("dial the sandbox port: %v", err)
			}
			io.WriteString(conn, "GET / HTTP/1.0\r\n\r\n")
			reply, _ := io.ReadAll(conn)
			conn.Close()
			if !strings.HasPrefix(string(reply), "HTTP/1.0 200") {
				t.Fatalf("through the port: %q", reply)
			}
			_, logs := f.call("GET", "/v1/project/logs?name=web", nil)
			if !strings.Contains(logs["logs"].(string), "token=s3cret mode=dev\nfrom-file=yes\n") {
				t.Fatalf("logs: %v", logs)
			}
			for _, name := range []string{"web", "zdb"} {
				if st, out := f.call("POST", "/v1/project/stop", map[string]any{"name": name}); st != 200 || out["status"] != "stopped" {
					t.Fatalf("stop %s: %v", name, out)
				}
			}
			st, out = f.call("POST", "/v1/project/start-all", nil)
			if got, _ := json.Marshal(out["started"]); st != 200 || string(got) != `["zdb","web"]` {
				t.Fatalf("start-all: %d %v", st, out)
			}
			f.write("/workspace/projects/a/.sandbox-project.json", `{"start_command":["true"],"depends_on":["b"]}`)
			f.write("/workspace/projects/b/.sandbox-project.json", `{"start_command":["true"],"depends_on":["a"]}`)
			if st, out := f.call("POST", "/v1/project/start", map[string]any{"name": "a"}); st != 400 || !strings.Contains(out["message"].(string), "cycle") {
				t.Fatalf("cycle: %d %v", st, out)
			}
		})
	}
}

func TestLocalCodeContextsKeepState(t *testing.T) {
	for _, mode := range isolations() {
		t.Run(mode, func(t *testing.T) {
			f := newLocalFixture(t, mode)
			if st, _ := f.call("POST", "/v1/code/contexts", map[string]any{"context_id": "k"}); st != 201 {
				t.Fatalf("create: %d", st)
			}
			if st, _ := f.call("POST", "/v1/code/contexts", map[string]any{"context_id": "k"}); st != 409 {
				t.Fatalf("create twice: %d", st)
			}
			_, out := f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "import sys, os\nx = 41\nprint('out'); print('err', file=sys.stderr)\nos.system('echo from-shell')"})
			sse := out["sse"].(string)
			if stdout, stderr := foldStreams(sse); stdout != "out\nfrom-shell\n" || stderr != "err\n" {
				t.Fatalf("streams %q %q in %s", stdout, stderr, sse)
			}
			for _, want := range []string{"event: reply\ndata: {\"status\": \"ok\"", "event: done"} {
				if !strings.Contains(sse, want) {
					t.Fatalf("missing %q in %s", want, sse)
				}
			}
			_, out = f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "x + 1"})
			if !strings.Contains(out["sse"].(string), `"text/plain": "42"`) {
				t.Fatalf("state: %s", out["sse"])
			}
			_, out = f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "import matplotlib.pyplot as plt\nplt.plot([1, 2, 3])\nplt.show()"})
			if !strings.Contains(out["sse"].(string), "event: display\ndata: {\"data\": {\"image/png\": \"iVBORw0KGgo") {
				t.Fatalf("chart: %.400s", out["sse"])
			}
			_, out = f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "raise ValueError('bad')"})
			if !strings.Contains(out["sse"].(string), `"ename": "ValueError", "evalue": "bad"`) {
				t.Fatalf("error: %s", out["sse"])
			}
			_, out = f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "import time\ntime.sleep(10)", "timeout": 1})
			if !strings.Contains(out["sse"].(string), `"ename": "TimeoutError"`) {
				t.Fatalf("timeout: %s", out["sse"])
			}
			if _, out = f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "x"}); !strings.Contains(out["sse"].(string), `"text/plain": "41"`) {
				t.Fatalf("state after a timeout: %s", out["sse"])
			}
			f.call("DELETE", "/v1/code/contexts/k", nil)
			if st, _ := f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "x"}); st != 404 {
				t.Fatalf("exec after close: %d", st)
			}
		})
	}
}

// foldStreams joins the text of the stream events, as the client does.
func foldStreams(sse string) (string, string) {
	var out, errs strings.Builder
	for _, ev := range strings.Split(sse, "\n\n") {
		if !strings.HasPrefix(ev, "event: stream\ndata: ") {
			continue
		}
		var p struct{ Name, Text string }
		json.Unmarshal([]byte(strings.TrimPrefix(ev, "event: stream\ndata: ")), &p)
		if p.Name == "stderr" {
			errs.WriteString(p.Text)
		} else {
			out.WriteString(p.Text)
		}
	}
	return out.String(), errs.String()
}

// The work of a call its caller gave up on is stopped on request, and the session or kernel
// takes the next call at once, its state kept.
func TestLocalInterruptsAbandonedWork(t *testing.T) {
	for _, mode := range isolations() {
		t.Run(mode, func(t *testing.T) {
			f := newLocalFixture(t, mode)
			// Interrupts until one finds work running; false until the work has started.
			interruptRunning := func(target string) {
				f.waitFor("work to interrupt at "+target, func() bool {
					st, out := f.call("POST", target, nil)
					if st != 200 {
						t.Fatalf("%s: %d %v", target, st, out)
					}
					return out["interrupted"] == true
				})
			}
			answer := func(r *wire.Response) string {
				if r.Stream != nil {
					var b bytes.Buffer
					r.Stream(&b)
					return b.String()
				}
				return string(r.Body)
			}

			f.exec("s1", "mkdir -p d && cd d && X=kept", 10)
			if _, out := f.call("POST", "/v1/shell/sessions/s1/interrupt", nil); out["interrupted"] != false {
				t.Fatalf("an idle session: %v", out)
			}
			if _, out := f.call("POST", "/v1/shell/sessions/nobody/interrupt", nil); out["interrupted"] != false {
				t.Fatalf("an unknown session: %v", out)
			}
			ran := make(chan string, 1)
			go func() {
				body, _ := json.Marshal(map[string]any{"command": "echo before; touch printed; sleep 30", "id": "s1"})
				u, _ := url.ParseRequestURI("/v1/shell/exec")
				ran <- answer(f.rt.Handle(f.sb, &wire.Request{Method: "POST", Target: "/v1/shell/exec", URL: u, Header: http.Header{}, Body: body}))
			}()
			// The session runs the command from the moment it is handed over, but bash may not
			// have read it yet: an interrupt then stops it before it printed anything. The
			// mark it leaves after printing is what this waits for.
			f.waitFor("the command to print", func() bool { return f.exists("/workspace/d/printed") })
			start := time.Now()
			interruptRunning("/v1/shell/sessions/s1/interrupt")
			if got := <-ran; !strings.Contains(got, `"status":"interrupted"`) || !strings.Contains(got, `"output":"before\n`) {
				t.Fatalf("the interrupted command: %s", got)
			}
			if time.Since(start) > 10*time.Second {
				t.Fatalf("the interrupt took %v", time.Since(start))
			}
			if d := f.exec("s1", "pwd", 10); d["output"] != "/workspace/d\n" {
				t.Fatalf("the session after an interrupt: %v", d)
			}

			f.call("POST", "/v1/code/contexts", map[string]any{"context_id": "k"})
			f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "x = 41"})
			if _, out := f.call("POST", "/v1/code/contexts/k/interrupt", nil); out["interrupted"] != false {
				t.Fatalf("an idle kernel: %v", out)
			}
			if st, _ := f.call("POST", "/v1/code/contexts/none/interrupt", nil); st != 404 {
				t.Fatalf("an unknown context: %d", st)
			}
			go func() {
				body, _ := json.Marshal(map[string]any{"code": "import time\ntime.sleep(30)"})
				u, _ := url.ParseRequestURI("/v1/code/contexts/k/exec")
				ran <- answer(f.rt.Handle(f.sb, &wire.Request{Method: "POST", Target: u.Path, URL: u, Header: http.Header{}, Body: body}))
			}()
			interruptRunning("/v1/code/contexts/k/interrupt")
			if got := <-ran; !strings.Contains(got, `"ename": "KeyboardInterrupt"`) {
				t.Fatalf("the interrupted execution: %s", got)
			}
			if _, out := f.call("POST", "/v1/code/contexts/k/exec", map[string]any{"code": "x"}); !strings.Contains(out["sse"].(string), `"text/plain": "41"`) {
				t.Fatalf("the kernel after an interrupt: %s", out["sse"])
			}
		})
	}
}
