// Package sandbox is the contract between the provisioner, the broker and the runtimes
// that serve sandboxes' /v1/ API: what a runtime knows of a sandbox, what it must answer,
// and the answers both runtimes shape alike.
package sandbox

import (
	"net"
	"net/http"
	"regexp"
	"strings"
	"time"

	"corvane/testbed/wire"
)

// Ref is what a runtime knows of the sandbox it serves.
type Ref struct {
	ID           string
	URL          string
	Host         string
	RuntimeClass string
}

// Runtime serves the /v1/ API of sandboxes. The canned runtime answers from memory; a
// runtime that really executes can take its place without touching the broker.
type Runtime interface {
	Created(sb Ref)
	Deleted(sb Ref)
	Handle(sb Ref, req *wire.Request) *wire.Response
}

// EnvReceiver is a runtime that takes the variables the provisioner stages for a sandbox
// (secret values, binding variables), for the processes it starts from then on. The
// provisioner itself keeps no value.
type EnvReceiver interface {
	SetEnv(sb Ref, vars map[string]string)
}

// Dialer is a runtime whose sandboxes have ports of their own, reached through it rather
// than on 127.0.0.1.
type Dialer interface {
	DialSandbox(sandbox string, port int, timeout time.Duration) (net.Conn, error)
}

// FileReadResponse answers a file read with lines start..end (1-based, inclusive) of
// content; a start of 0 or below means the first line, an end of 0 or past the last means
// the last.
func FileReadResponse(file, content string, start, end int) *wire.Response {
	lines := strings.SplitAfter(content, "\n")
	if len(lines) > 0 && lines[len(lines)-1] == "" {
		lines = lines[:len(lines)-1]
	}
	if start <= 0 {
		start = 1
	}
	if end <= 0 || end > len(lines) {
		end = len(lines)
	}
	slice := ""
	if start <= end {
		slice = strings.Join(lines[start-1:end], "")
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"file": file, "content": slice, "total_lines": len(lines),
		"start_line": start, "end_line": end})
}

// ProjectName reads the name a project request is about.
func ProjectName(req *wire.Request) (string, *wire.Response) {
	body, r := Decode[ProjectNameRequest](req)
	return body.Name, r
}

var envNameRE = regexp.MustCompile(`^[A-Za-z_][A-Za-z0-9_]*$`)

// ValidEnvName reports whether name may be an environment variable's: secrets, binding
// variables and the variables given to processes.
func ValidEnvName(name string) bool { return envNameRE.MatchString(name) }
