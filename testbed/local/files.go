package local

import (
	"io/fs"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"syscall"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

const maxFileBytes = 32 << 20

// syscallNoFollow keeps a write from following a link that appeared at the last moment.
const syscallNoFollow = syscall.O_NOFOLLOW

func (b *localBox) readWorkspaceFile(p string) (string, []byte, *wire.Response) {
	host, r := b.hostPath(p)
	if r != nil {
		return "", nil, r
	}
	sp := b.sandboxPathOf(host)
	fi, err := os.Stat(host)
	if err != nil {
		return sp, nil, wire.ErrorResponse(http.StatusNotFound, "file not found: %s", sp)
	}
	if fi.IsDir() {
		return sp, nil, wire.ErrorResponse(http.StatusBadRequest, "%s is a directory", sp)
	}
	if fi.Size() > maxFileBytes {
		return sp, nil, wire.ErrorResponse(http.StatusRequestEntityTooLarge, "%s is %d bytes; read it in slices with start_line/end_line or from code", sp, fi.Size())
	}
	data, err := os.ReadFile(host)
	if err != nil {
		return sp, nil, wire.ErrorResponse(http.StatusInternalServerError, "read %s: %v", sp, err)
	}
	return sp, data, nil
}

// localDocs are the read-only documents the tool descriptions point at.
var localDocs = map[string]string{
	"/etc/sandbox/docs/README.md": `# Local sandbox

Your files live under /workspace (the only writable directory). Managed projects live under
/workspace/projects/<name>/; see projects.md. python3 with matplotlib is installed.
`,
	"/etc/sandbox/docs/projects.md": `# Managed projects

Write /workspace/projects/<name>/.sandbox-project.json, then call project_start:

    {
      "start_command": ["python3", "-m", "http.server", "8000"],
      "auto_restart": true,
      "health_check": {"port": 8000, "path": "/"},
      "depends_on": ["db"],
      "env": {"MODE": "dev"},
      "env_file": ".env"
    }

start_command is an argv array run in the project directory. auto_restart restarts it after
it exits. health_check is {"port", "path"?, "interval_seconds"?} or
"http://localhost:<port>/<path>". depends_on names projects started first. env_file holds
KEY=VALUE lines, relative to the project directory.
`,
}

func (b *localBox) fileRead(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileReadRequest](req)
	if r != nil {
		return r
	}
	sp, data, r := b.readWorkspaceFile(body.File)
	if doc, ok := localDocs[cleanSandboxPath(body.File)]; ok && r != nil {
		sp, data, r = cleanSandboxPath(body.File), []byte(doc), nil
	}
	if r != nil {
		return r
	}
	return sandbox.FileReadResponse(sp, string(data), body.StartLine, body.EndLine)
}

func (b *localBox) fileWrite(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileWriteRequest](req)
	if r != nil {
		return r
	}
	host, r := b.hostPath(body.File)
	if r != nil {
		return r
	}
	sp := b.sandboxPathOf(host)
	if host == b.ws {
		return wire.ErrorResponse(http.StatusBadRequest, "%s is a directory", sp)
	}
	if err := os.MkdirAll(filepath.Dir(host), 0o755); err != nil {
		return wire.ErrorResponse(http.StatusBadRequest, "create parent of %s: %v", sp, err)
	}
	// The parents may have been links; check again now that they exist.
	if again, r := b.hostPath(sp); r != nil || again != host {
		return wire.ErrorResponse(http.StatusForbidden, "path %s leaves the workspace", sp)
	}
	flags := os.O_WRONLY | os.O_CREATE | os.O_TRUNC | syscallNoFollow
	if body.Append {
		flags = os.O_WRONLY | os.O_CREATE | os.O_APPEND | syscallNoFollow
	}
	f, err := os.OpenFile(host, flags, 0o644)
	if err != nil {
		return wire.ErrorResponse(http.StatusBadRequest, "write %s: %v", sp, err)
	}
	_, werr := f.WriteString(body.Content)
	cerr := f.Close()
	if werr != nil || cerr != nil {
		if werr == nil {
			werr = cerr
		}
		return wire.ErrorResponse(http.StatusInternalServerError, "write %s: %v", sp, werr)
	}
	size := int64(0)
	if fi, err := os.Stat(host); err == nil {
		size = fi.Size()
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"file": sp, "bytes_written": len(body.Content), "size": size})
}

func (b *localBox) entry(host string, d fs.DirEntry, rel string) map[string]any {
	e := map[string]any{"name": rel, "path": b.sandboxPathOf(host), "type": "file"}
	switch {
	case d.IsDir():
		e["type"] = "dir"
	case d.Type()&fs.ModeSymlink != 0:
		e["type"] = "symlink"
	default:
		if fi, err := d.Info(); err == nil {
			e["size"] = fi.Size()
		}
	}
	return e
}

func (b *localBox) fileList(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileListRequest](req)
	if r != nil {
		return r
	}
	host, r := b.hostPath(body.Path)
	if r != nil {
		return r
	}
	sp := b.sandboxPathOf(host)
	if fi, err := os.Stat(host); err != nil || !fi.IsDir() {
		return wire.ErrorResponse(http.StatusNotFound, "directory not found: %s", sp)
	}
	entries := []map[string]any{}
	const limit = 10000
	truncated := false
	filepath.WalkDir(host, func(p string, d fs.DirEntry, err error) error {
		if err != nil || p == host {
			return nil
		}
		if len(entries) >= limit {
			truncated = true
			return fs.SkipDir
		}
		rel, _ := filepath.Rel(host, p)
		entries = append(entries, b.entry(p, d, filepath.ToSlash(rel)))
		if d.IsDir() && !body.Recursive {
			return fs.SkipDir
		}
		return nil
	})
	resp := map[string]any{"path": sp, "entries": entries}
	if truncated {
		resp["truncated"] = true
	}
	return wire.JSONResponse(http.StatusOK, resp)
}

func (b *localBox) fileFind(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileFindRequest](req)
	if r != nil {
		return r
	}
	host, r := b.hostPath(body.Path)
	if r != nil {
		return r
	}
	sp := b.sandboxPathOf(host)
	if fi, err := os.Stat(host); err != nil || !fi.IsDir() {
		return wire.ErrorResponse(http.StatusNotFound, "directory not found: %s", sp)
	}
	files := []string{}
	filepath.WalkDir(host, func(p string, d fs.DirEntry, err error) error {
		if err != nil || p == host || len(files) >= 10000 {
			return nil
		}
		rel, _ := filepath.Rel(host, p)
		if body.Matches(filepath.ToSlash(rel)) {
			files = append(files, b.sandboxPathOf(p))
		}
		return nil
	})
	sort.Strings(files)
	return wire.JSONResponse(http.StatusOK, map[string]any{"path": sp, "glob": body.Glob, "files": files})
}

func (b *localBox) fileSearch(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileSearchRequest](req)
	if r != nil {
		return r
	}
	sp, data, r := b.readWorkspaceFile(body.File)
	if r != nil {
		return r
	}
	return body.Search(sp, string(data))
}

func (b *localBox) fileReplace(req *wire.Request, _ []string) *wire.Response {
	body, r := sandbox.Decode[sandbox.FileReplaceRequest](req)
	if r != nil {
		return r
	}
	sp, data, r := b.readWorkspaceFile(body.File)
	if r != nil {
		return r
	}
	content := string(data)
	n := strings.Count(content, body.OldStr)
	if n == 0 {
		return wire.ErrorResponse(http.StatusBadRequest, "old_str not found in %s", sp)
	}
	host, _ := b.hostPath(sp)
	// Write beside the file and rename over it, so that readers see the old or the new
	// content, never half of one.
	tmp := host + ".corvane-" + randomHex(4) + ".tmp"
	mode := os.FileMode(0o644)
	if fi, err := os.Stat(host); err == nil {
		mode = fi.Mode().Perm()
	}
	if err := os.WriteFile(tmp, []byte(strings.ReplaceAll(content, body.OldStr, body.NewStr)), mode); err != nil {
		os.Remove(tmp)
		return wire.ErrorResponse(http.StatusInternalServerError, "write %s: %v", sp, err)
	}
	if err := os.Rename(tmp, host); err != nil {
		os.Remove(tmp)
		return wire.ErrorResponse(http.StatusInternalServerError, "replace %s: %v", sp, err)
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"file": sp, "replacements": n})
}
