package sandbox

// The request records of the /v1/ API, each decoded, checked and bounded here once, so that
// the canned and the local runtime refuse the same requests with the same words and grant the
// same budgets. The names are the client's own for the bodies it sends.

import (
	"errors"
	"fmt"
	"math"
	"net/http"
	"path"
	"regexp"
	"strconv"
	"strings"
	"time"

	"corvane/testbed/wire"
)

// The budgets a runtime grants when the caller names none, and the most it grants.
const (
	DefaultExecTimeout     = 120 * time.Second // shell/exec; what the command_run tool tells callers
	DefaultCodeTimeout     = 30 * time.Second  // code/contexts/{id}/exec; what the code tool tells callers
	DefaultPortWaitTimeout = 30 * time.Second  // ports/wait; what the port_wait tool tells callers
	MaxRunTimeout          = 24 * time.Hour    // a command or an execution
	MaxPortWaitTimeout     = 10 * time.Minute  // a wait for a port
)

// checker is a record that can tell whether it holds once decoded.
type checker interface{ check() error }

// Decode reads a request's JSON body into its record and checks it. A body that does not
// decode, or a record that does not hold, is answered 400 with the reason.
func Decode[T any, P interface {
	*T
	checker
}](req *wire.Request) (T, *wire.Response) {
	var v T
	if r := wire.DecodeBody(req, &v); r != nil {
		return v, r
	}
	if err := P(&v).check(); err != nil {
		return v, wire.ErrorResponse(http.StatusBadRequest, "%s", err)
	}
	return v, nil
}

// budget turns a timeout in seconds into a duration: def when none was given, max at most.
func budget(seconds float64, def, max time.Duration) time.Duration {
	if seconds <= 0 || math.IsNaN(seconds) {
		return def
	}
	if seconds >= max.Seconds() {
		return max
	}
	return time.Duration(seconds * float64(time.Second))
}

// ExecRequest is the body of POST shell/exec. A blank command is not a bad request: the
// answer is the usual envelope with success false (Refusal).
type ExecRequest struct {
	Command string  `json:"command"`
	ID      string  `json:"id"` // the persistent session; empty: a new one
	ExecDir string  `json:"exec_dir"`
	Timeout float64 `json:"timeout"` // seconds
}

func (*ExecRequest) check() error { return nil }

// Refusal is why the command cannot run at all, or "".
func (r ExecRequest) Refusal() string {
	if strings.TrimSpace(r.Command) == "" {
		return "command is required"
	}
	return ""
}

// Budget is how long the command may run.
func (r ExecRequest) Budget() time.Duration {
	return budget(r.Timeout, DefaultExecTimeout, MaxRunTimeout)
}

// ExecRefused answers a shell/exec whose command did not run.
func ExecRefused(session, message string) *wire.Response {
	return wire.JSONResponse(http.StatusOK, map[string]any{"success": false, "message": message,
		"data": map[string]any{"session_id": session, "status": "", "output": "", "exit_code": 0}})
}

// ExecRan answers a shell/exec whose command ran: status is completed, hard_timeout or
// interrupted.
func ExecRan(session, status, output string, exitCode int) *wire.Response {
	return wire.JSONResponse(http.StatusOK, map[string]any{"success": true, "message": "",
		"data": map[string]any{"session_id": session, "status": status, "output": output, "exit_code": exitCode}})
}

// FileReadRequest is the body of POST file/read; lines are 1-based and inclusive, 0 for
// the first or the last.
type FileReadRequest struct {
	File      string `json:"file"`
	StartLine int    `json:"start_line"`
	EndLine   int    `json:"end_line"`
}

func (*FileReadRequest) check() error { return nil }

// FileWriteRequest is the body of POST file/write.
type FileWriteRequest struct {
	File    string `json:"file"`
	Content string `json:"content"`
	Append  bool   `json:"append"`
}

func (r *FileWriteRequest) check() error {
	if r.File == "" {
		return errors.New("file is required")
	}
	return nil
}

// FileListRequest is the body of POST file/list.
type FileListRequest struct {
	Path      string `json:"path"`
	Recursive bool   `json:"recursive"`
}

func (*FileListRequest) check() error { return nil }

// FileFindRequest is the body of POST file/find.
type FileFindRequest struct {
	Path string `json:"path"`
	Glob string `json:"glob"`
	re   *regexp.Regexp
}

func (r *FileFindRequest) check() error {
	if r.Glob == "" {
		return errors.New("glob is required")
	}
	re, err := globRE(r.Glob)
	if err != nil {
		return fmt.Errorf("bad glob %q: %v", r.Glob, err)
	}
	r.re = re
	return nil
}

// Matches tells whether a slash-separated path, relative to the searched directory, matches
// the glob: "*" and "?" stay within one element, "**/" spans any number of them, and a glob
// without a "/" matches the base name at any depth.
func (r *FileFindRequest) Matches(rel string) bool { return r.re.MatchString(rel) }

func globRE(glob string) (*regexp.Regexp, error) {
	if _, err := path.Match(strings.ReplaceAll(glob, "**", "*"), ""); err != nil {
		return nil, err
	}
	var b strings.Builder
	b.WriteString("^")
	if !strings.Contains(glob, "/") {
		b.WriteString("(?:.*/)?")
	}
	for i := 0; i < len(glob); i++ {
		c := glob[i]
		switch {
		case strings.HasPrefix(glob[i:], "**/"):
			b.WriteString("(?:.*/)?")
			i += 2
		case strings.HasPrefix(glob[i:], "**"):
			b.WriteString(".*")
			i++
		case c == '*':
			b.WriteString("[^/]*")
		case c == '?':
			b.WriteString("[^/]")
		case c == '[':
			j := strings.IndexByte(glob[i:], ']')
			if j < 0 {
				b.WriteString(`\[`)
				continue
			}
			class := glob[i+1 : i+j]
			if strings.HasPrefix(class, "!") {
				class = "^" + class[1:]
			}
			b.WriteString("[" + class + "]")
			i += j
		case c == '\\' && i+1 < len(glob):
			i++
			b.WriteString(regexp.QuoteMeta(string(glob[i])))
		default:
			b.WriteString(regexp.QuoteMeta(string(c)))
		}
	}
	b.WriteString("$")
	return regexp.Compile(b.String())
}

// FileSearchRequest is the body of POST file/search: a Go regular expression per line.
type FileSearchRequest struct {
	File  string `json:"file"`
	Regex string `json:"regex"`
	re    *regexp.Regexp
}

func (r *FileSearchRequest) check() error {
	re, err := regexp.Compile(r.Regex)
	if err != nil {
		return fmt.Errorf("bad regex: %v", err)
	}
	r.re = re
	return nil
}

// Search answers with the 1-based lines of content the expression matches.
func (r *FileSearchRequest) Search(file, content string) *wire.Response {
	matches := []map[string]any{}
	for i, line := range strings.Split(strings.TrimSuffix(content, "\n"), "\n") {
		if r.re.MatchString(line) {
			matches = append(matches, map[string]any{"line": i + 1, "text": line})
		}
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"file": file, "matches": matches})
}

// FileReplaceRequest is the body of POST file/replace: every occurrence, literally.
type FileReplaceRequest struct {
	File   string `json:"file"`
	OldStr string `json:"old_str"`
	NewStr string `json:"new_str"`
}

func (r *FileReplaceRequest) check() error {
	if r.OldStr == "" {
		return errors.New("old_str is required")
	}
	return nil
}

// BgStartRequest is the body of POST shell/background.
type BgStartRequest struct {
	Command string            `json:"command"`
	ExecDir string            `json:"exec_dir"`
	Env     map[string]string `json:"env"`
}

func (r *BgStartRequest) check() error {
	if strings.TrimSpace(r.Command) == "" {
		return errors.New("command is required")
	}
	for name := range r.Env {
		if !ValidEnvName(name) {
			return fmt.Errorf("invalid env var name %q", name)
		}
	}
	return nil
}

// LogCursor reads the cursor of GET shell/background/{id}/logs: the absolute offset the
// caller has read up to, 0 when absent or negative.
func LogCursor(req *wire.Request) (int, *wire.Response) {
	v := req.URL.Query().Get("cursor")
	if v == "" {
		return 0, nil
	}
	n, err := strconv.Atoi(v)
	if err != nil {
		return 0, wire.ErrorResponse(http.StatusBadRequest, "cursor %q is not an integer", v)
	}
	if n < 0 {
		n = 0
	}
	return n, nil
}

// PortWaitRequest is the body of POST ports/wait.
type PortWaitRequest struct {
	Port           int `json:"port"`
	TimeoutSeconds int `json:"timeout_seconds"`
}

func (r *PortWaitRequest) check() error {
	if r.Port < 1 || r.Port > 65535 {
		return fmt.Errorf("port %d out of range", r.Port)
	}
	return nil
}

// Budget is how long to wait for the port.
func (r PortWaitRequest) Budget() time.Duration {
	return budget(float64(r.TimeoutSeconds), DefaultPortWaitTimeout, MaxPortWaitTimeout)
}

// ProjectNameRequest is the body of POST project/start, stop and restart.
type ProjectNameRequest struct {
	Name string `json:"name"`
}

func (r *ProjectNameRequest) check() error {
	if r.Name == "" {
		return errors.New("name is required")
	}
	return nil
}

// ProjectLogsName reads the project GET project/logs is about, from its query.
func ProjectLogsName(req *wire.Request) (string, *wire.Response) {
	name := req.URL.Query().Get("name")
	if name == "" {
		return "", wire.ErrorResponse(http.StatusBadRequest, "name is required")
	}
	return name, nil
}

// CodeContextCreateRequest is the body of POST code/contexts. The language defaults to
// python, the only one there is.
type CodeContextCreateRequest struct {
	Language  string `json:"language"`
	ContextID string `json:"context_id"`
}

func (r *CodeContextCreateRequest) check() error {
	switch r.Language {
	case "", "python", "python3":
		r.Language = "python"
		return nil
	}
	return fmt.Errorf("unsupported language %q (python)", r.Language)
}

// CodeExecRequest is the body of POST code/contexts/{id}/exec. The timeout is whole seconds
// from the client; a fraction is taken as it is.
type CodeExecRequest struct {
	Code    string  `json:"code"`
	Timeout float64 `json:"timeout"`
}

func (*CodeExecRequest) check() error { return nil }

// Budget is how long the execution may run.
func (r CodeExecRequest) Budget() time.Duration {
	return budget(r.Timeout, DefaultCodeTimeout, MaxRunTimeout)
}
