package platform

import (
	"encoding/json"
	"fmt"
	"net/http"
	"net/url"
	"regexp"
	"sort"
	"strings"
	"sync"
	"time"
)

// SandboxRef is what a runtime knows of the sandbox it serves.
type SandboxRef struct {
	ID           string
	URL          string
	Host         string
	RuntimeClass string
}

// Runtime serves the /v1/ API of sandboxes. The canned runtime answers from memory; a
// runtime that really executes can take its place without touching the broker.
type Runtime interface {
	Created(sb SandboxRef)
	Deleted(sb SandboxRef)
	Handle(sb SandboxRef, req *Request) *Response
}

// EnvReceiver is a runtime that takes the variables the provisioner stages for a sandbox
// (secret values, binding variables), for the processes it starts from then on. The
// provisioner itself keeps no value.
type EnvReceiver interface {
	SetEnv(sb SandboxRef, vars map[string]string)
}

func (p *Provisioner) pushEnv(sb SandboxRef, vars map[string]string) {
	if r, ok := p.runtime.(EnvReceiver); ok && len(vars) > 0 {
		r.SetEnv(sb, vars)
	}
}

// CatalogEntry is one service, dev dependency or skill the cluster offers.
type CatalogEntry struct {
	Kind        string         `json:"kind"`
	Name        string         `json:"name"`
	Version     string         `json:"version"`
	Description string         `json:"description"`
	Tags        []string       `json:"tags,omitempty"`
	Extra       map[string]any `json:"extra,omitempty"`
}

var catalogKinds = []string{"service", "dev_dep", "skill"}

func defaultCatalog() []CatalogEntry {
	env := func(names ...string) map[string]any {
		list := []any{}
		for _, n := range names {
			list = append(list, n)
		}
		return map[string]any{"env_vars": list}
	}
	return []CatalogEntry{
		{Kind: "service", Name: "trino", Version: "435", Description: "Distributed SQL over the lakehouse",
			Tags: []string{"sql", "analytics"}, Extra: env("TRINO_URL", "TRINO_USER", "TRINO_PASSWORD")},
		{Kind: "service", Name: "spark", Version: "3.5", Description: "Batch and streaming compute",
			Tags: []string{"compute"}, Extra: env("SPARK_MASTER_URL", "SPARK_TOKEN")},
		{Kind: "service", Name: "shared-postgres", Version: "16", Description: "Shared PostgreSQL for app state",
			Tags: []string{"sql", "database"},
			Extra: map[string]any{"env_vars": []any{"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"},
				"version": "16.2"}},
		{Kind: "dev_dep", Name: "python", Version: "3.12", Description: "CPython with pip and uv"},
		{Kind: "dev_dep", Name: "node", Version: "20", Description: "Node.js with npm"},
		{Kind: "skill", Name: "data-analysis", Version: "1", Description: "Notebook-style exploration recipes",
			Tags: []string{"python"}},
		{Kind: "skill", Name: "webapp", Version: "1", Description: "Serve a web app on port 3000"},
	}
}

type binding struct {
	Service   string
	Version   string
	EnvVars   []string
	ExpiresAt string
}

type secret struct {
	Source string
}

type sandbox struct {
	SandboxRef
	Status   string
	Cluster  string
	Created  time.Time
	Expires  time.Time
	Secrets  map[string]secret
	Bindings map[string]*binding
	Builds   int
}

// SandboxInfo is the provisioner's answer for one sandbox.
type SandboxInfo struct {
	SandboxID  string `json:"sandbox_id"`
	SandboxURL string `json:"sandbox_url"`
	Status     string `json:"status"`
	ExpiresAt  string `json:"expires_at,omitempty"`
}

func (s *sandbox) info() SandboxInfo {
	return SandboxInfo{SandboxID: s.ID, SandboxURL: s.URL, Status: s.Status,
		ExpiresAt: s.Expires.UTC().Format(time.RFC3339)}
}

// Provisioner keeps sandboxes, catalog, bindings, secrets and deployments in memory.
type Provisioner struct {
	mu          sync.Mutex
	domain      string
	runtime     Runtime
	sandboxes   map[string]*sandbox
	order       []string
	hosts       map[string]string // host -> sandbox id
	catalog     []CatalogEntry
	next        int
	deployments int
}

func newProvisioner(domain string, rt Runtime) *Provisioner {
	return &Provisioner{domain: domain, runtime: rt, sandboxes: map[string]*sandbox{},
		hosts: map[string]string{}, catalog: defaultCatalog()}
}

// SetCatalog replaces the catalog.
func (p *Provisioner) SetCatalog(entries []CatalogEntry) {
	p.mu.Lock()
	p.catalog = append([]CatalogEntry{}, entries...)
	p.mu.Unlock()
}

// Catalog returns the catalog.
func (p *Provisioner) Catalog() []CatalogEntry {
	p.mu.Lock()
	defer p.mu.Unlock()
	return append([]CatalogEntry{}, p.catalog...)
}

func (p *Provisioner) byHost(host string) *sandbox {
	p.mu.Lock()
	defer p.mu.Unlock()
	if id, ok := p.hosts[host]; ok {
		return p.sandboxes[id]
	}
	return nil
}

// Ref returns the runtime's view of the sandbox.
func (s *sandbox) Ref() SandboxRef { return s.SandboxRef }

// SandboxState is the admin view of a sandbox: never a secret's value.
type SandboxState struct {
	SandboxInfo
	Cluster      string            `json:"cluster"`
	RuntimeClass string            `json:"runtime_class,omitempty"`
	Secrets      map[string]string `json:"secrets"` // name -> source
	Bindings     []string          `json:"bindings"`
}

// State lists the sandboxes for the admin API.
func (p *Provisioner) State() []SandboxState {
	p.mu.Lock()
	defer p.mu.Unlock()
	out := []SandboxState{}
	for _, id := range p.order {
		s := p.sandboxes[id]
		st := SandboxState{SandboxInfo: s.info(), Cluster: s.Cluster, RuntimeClass: s.RuntimeClass,
			Secrets: map[string]string{}, Bindings: []string{}}
		for n, sec := range s.Secrets {
			st.Secrets[n] = sec.Source
		}
		for n := range s.Bindings {
			st.Bindings = append(st.Bindings, n)
		}
		sort.Strings(st.Bindings)
		out = append(out, st)
	}
	return out
}

// Reset forgets every sandbox.
func (p *Provisioner) Reset() {
	p.mu.Lock()
	old := p.sandboxes
	p.sandboxes, p.order, p.hosts = map[string]*sandbox{}, nil, map[string]string{}
	p.catalog = defaultCatalog()
	p.mu.Unlock()
	for _, s := range old {
		p.runtime.Deleted(s.Ref())
	}
}

var envNameRE = regexp.MustCompile(`^[A-Za-z_][A-Za-z0-9_]*$`)

// decodeBody reads a JSON object body; an empty body reads as {}.
func decodeBody(req *Request, v any) *Response {
	if len(strings.TrimSpace(string(req.Body))) == 0 {
		return nil
	}
	if err := json.Unmarshal(req.Body, v); err != nil {
		return errorResponse(http.StatusBadRequest, "invalid JSON body: %v", err)
	}
	return nil
}

// pathSegments splits an escaped path below prefix into unescaped segments, so that an
// identifier holding an encoded "/" stays one segment.
func pathSegments(req *Request, prefix string) ([]string, bool) {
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

func notAllowed(req *Request) *Response {
	return errorResponse(http.StatusMethodNotAllowed, "method %s not allowed on %s", req.Method, req.URL.Path)
}

func noEndpoint(req *Request) *Response {
	return errorResponse(http.StatusNotFound, "no such endpoint: %s %s", req.Method, req.URL.Path)
}

// Handle serves one provisioner request.
func (p *Provisioner) Handle(req *Request) *Response {
	seg, ok := pathSegments(req, "/api/")
	if !ok || len(seg) == 0 {
		return noEndpoint(req)
	}
	switch {
	case len(seg) == 1 && seg[0] == "catalog":
		if req.Method != http.MethodGet {
			return notAllowed(req)
		}
		return p.listCatalog(req)
	case len(seg) == 1 && seg[0] == "sandboxes":
		switch req.Method {
		case http.MethodGet:
			return p.listSandboxes()
		case http.MethodPost:
			return p.createSandbox(req)
		}
		return notAllowed(req)
	case len(seg) >= 2 && seg[0] == "sandboxes":
		id := seg[1]
		if len(seg) == 2 {
			switch req.Method {
			case http.MethodGet:
				return p.getSandbox(id)
			case http.MethodDelete:
				return p.deleteSandbox(id)
			}
			return notAllowed(req)
		}
		if len(seg) != 3 {
			return noEndpoint(req)
		}
		handlers := map[string]map[string]func(*Request, string) *Response{
			"bindings": {http.MethodPost: p.bind},
			"secrets":  {http.MethodPost: p.setSecret, http.MethodGet: p.listSecrets},
			"build":    {http.MethodPost: p.build},
			"deploy":   {http.MethodPost: p.deploy},
		}
		byMethod, ok := handlers[seg[2]]
		if !ok {
			return noEndpoint(req)
		}
		h, ok := byMethod[req.Method]
		if !ok {
			return notAllowed(req)
		}
		return h(req, id)
	}
	return noEndpoint(req)
}

func (p *Provisioner) listCatalog(req *Request) *Response {
	kind := req.URL.Query().Get("kind")
	if kind != "" {
		known := false
		for _, k := range catalogKinds {
			known = known || k == kind
		}
		if !known {
			return errorResponse(http.StatusBadRequest, "unknown kind %q (service | dev_dep | skill)", kind)
		}
	}
	entries := []CatalogEntry{}
	for _, e := range p.Catalog() {
		if kind == "" || e.Kind == kind {
			entries = append(entries, e)
		}
	}
	return jsonResponse(http.StatusOK, map[string]any{"entries": entries})
}

func (p *Provisioner) listSandboxes() *Response {
	p.mu.Lock()
	defer p.mu.Unlock()
	list := []SandboxInfo{}
	for _, id := range p.order {
		list = append(list, p.sandboxes[id].info())
	}
	return jsonResponse(http.StatusOK, map[string]any{"sandboxes": list})
}

var runtimeClasses = map[string]bool{"": true, "gvisor": true, "kata": true, "firecracker": true}

func (p *Provisioner) createSandbox(req *Request) *Response {
	var body struct {
		SandboxID    string `json:"sandbox_id"`
		TTLSeconds   int64  `json:"ttl_seconds"`
		RuntimeClass string `json:"runtime_class"`
	}
	if r := decodeBody(req, &body); r != nil {
		return r
	}
	return p.Create(body.SandboxID, body.TTLSeconds, body.RuntimeClass, req.Header.Get("X-Cluster"))
}

// Create makes a sandbox (or hands back the one with that id) and answers as the
// provisioner does.
func (p *Provisioner) Create(id string, ttlSeconds int64, runtimeClass, cluster string) *Response {
	if !runtimeClasses[runtimeClass] {
		return errorResponse(http.StatusBadRequest, "unknown runtime_class %q (gvisor | kata | firecracker)", runtimeClass)
	}
	if ttlSeconds < 0 {
		return errorResponse(http.StatusBadRequest, "ttl_seconds must not be negative")
	}
	if ttlSeconds == 0 {
		ttlSeconds = 3600
	}
	p.mu.Lock()
	if existing, ok := p.sandboxes[id]; ok && id != "" {
		// Creating an id that exists hands back that sandbox: ids are stable identities.
		info := existing.info()
		p.mu.Unlock()
		return jsonResponse(http.StatusOK, info)
	}
	p.next++
	if id == "" {
		id = fmt.Sprintf("sandbox-%d", p.next)
	}
	host := fmt.Sprintf("sb-%d.%s", p.next, p.domain)
	now := time.Now()
	s := &sandbox{
		SandboxRef: SandboxRef{ID: id, URL: "http://" + host, Host: host, RuntimeClass: runtimeClass},
		Status:     "running",
		Cluster:    cluster,
		Created:    now,
		Expires:    now.Add(time.Duration(ttlSeconds) * time.Second),
		Secrets:    map[string]secret{},
		Bindings:   map[string]*binding{},
	}
	p.sandboxes[s.ID] = s
	p.order = append(p.order, s.ID)
	p.hosts[host] = s.ID
	info := s.info()
	p.mu.Unlock()
	p.runtime.Created(s.Ref())
	return jsonResponse(http.StatusCreated, info)
}

// withSandbox runs f under the lock on an existing sandbox.
func (p *Provisioner) withSandbox(id string, f func(s *sandbox) *Response) *Response {
	p.mu.Lock()
	defer p.mu.Unlock()
	s, ok := p.sandboxes[id]
	if !ok {
		return errorResponse(http.StatusNotFound, "sandbox %q not found", id)
	}
	return f(s)
}

func (p *Provisioner) getSandbox(id string) *Response {
	return p.withSandbox(id, func(s *sandbox) *Response { return jsonResponse(http.StatusOK, s.info()) })
}

func (p *Provisioner) deleteSandbox(id string) *Response {
	var gone *sandbox
	r := p.withSandbox(id, func(s *sandbox) *Response {
		gone = s
		delete(p.sandboxes, id)
		delete(p.hosts, s.Host)
		for i, o := range p.order {
			if o == id {
				p.order = append(p.order[:i], p.order[i+1:]...)
				break
			}
		}
		return newResponse(http.StatusNoContent)
	})
	if gone != nil {
		p.runtime.Deleted(gone.Ref())
	}
	return r
}

func (p *Provisioner) bind(req *Request, id string) *Response {
	var body struct {
		Service string            `json:"service"`
		Version string            `json:"version"`
		Env     map[string]string `json:"env"`
	}
	if r := decodeBody(req, &body); r != nil {
		return r
	}
	if body.Service == "" {
		return errorResponse(http.StatusBadRequest, "service is required")
	}
	var entry *CatalogEntry
	for _, e := range p.Catalog() {
		if e.Name == body.Service {
			e := e
			entry = &e
			break
		}
	}
	if entry == nil {
		return errorResponse(http.StatusNotFound, "service %q is not in the catalog", body.Service)
	}
	if entry.Kind != "service" {
		return errorResponse(http.StatusBadRequest, "%q is a %s, not a service", body.Service, entry.Kind)
	}
	for name := range body.Env {
		if !envNameRE.MatchString(name) {
			return errorResponse(http.StatusBadRequest, "invalid env var name %q", name)
		}
	}
	names := []string{}
	if list, ok := entry.Extra["env_vars"].([]any); ok {
		for _, v := range list {
			if s, ok := v.(string); ok {
				names = append(names, s)
			}
		}
	}
	for name := range body.Env {
		found := false
		for _, n := range names {
			found = found || n == name
		}
		if !found {
			names = append(names, name)
		}
	}
	version := body.Version
	if version == "" {
		version = entry.Version
	}
	var ref *SandboxRef
	r := p.withSandbox(id, func(s *sandbox) *Response {
		b := &binding{Service: body.Service, Version: version, EnvVars: names,
			ExpiresAt: s.Expires.UTC().Format(time.RFC3339)}
		s.Bindings[body.Service] = b
		sr := s.Ref()
		ref = &sr
		return jsonResponse(http.StatusOK, map[string]any{"service": b.Service, "version": b.Version,
			"env_vars": b.EnvVars, "expires_at": b.ExpiresAt})
	})
	if ref != nil {
		// Variables the catalog names but the binding gave no value stay empty.
		vars := map[string]string{}
		for _, n := range names {
			vars[n] = body.Env[n]
		}
		p.pushEnv(*ref, vars)
	}
	return r
}

func (p *Provisioner) setSecret(req *Request, id string) *Response {
	var body struct {
		Name   string  `json:"name"`
		Value  *string `json:"value"`
		Source string  `json:"source"`
	}
	if r := decodeBody(req, &body); r != nil {
		return r
	}
	if !envNameRE.MatchString(body.Name) {
		return errorResponse(http.StatusBadRequest, "invalid env var name %q", body.Name)
	}
	if body.Value == nil {
		return errorResponse(http.StatusBadRequest, "value is required")
	}
	var ref *SandboxRef
	r := p.withSandbox(id, func(s *sandbox) *Response {
		// Only the name is kept: the value goes to the sandbox and is never read back.
		s.Secrets[body.Name] = secret{Source: body.Source}
		sr := s.Ref()
		ref = &sr
		return jsonResponse(http.StatusOK, map[string]any{"name": body.Name, "ok": true})
	})
	if ref != nil {
		p.pushEnv(*ref, map[string]string{body.Name: *body.Value})
	}
	return r
}

func (p *Provisioner) listSecrets(req *Request, id string) *Response {
	return p.withSandbox(id, func(s *sandbox) *Response {
		seen := map[string]bool{}
		for n := range s.Secrets {
			seen[n] = true
		}
		for _, b := range s.Bindings {
			for _, n := range b.EnvVars {
				seen[n] = true
			}
		}
		names := []string{}
		for n := range seen {
			names = append(names, n)
		}
		sort.Strings(names)
		return jsonResponse(http.StatusOK, map[string]any{"names": names})
	})
}

func (s *sandbox) manifest(image string) map[string]any {
	requires := []string{}
	for n := range s.Bindings {
		requires = append(requires, n)
	}
	sort.Strings(requires)
	secrets := []string{}
	for n := range s.Secrets {
		secrets = append(secrets, n)
	}
	sort.Strings(secrets)
	return map[string]any{"name": s.ID, "image": image, "port": 3000, "requires": requires, "secrets": secrets}
}

func (p *Provisioner) build(req *Request, id string) *Response {
	return p.withSandbox(id, func(s *sandbox) *Response {
		s.Builds++
		image := fmt.Sprintf("registry.%s/%s:build-%d", p.domain, url.PathEscape(s.ID), s.Builds)
		return jsonResponse(http.StatusOK, map[string]any{
			"image":      image,
			"manifest":   s.manifest(image),
			"dockerfile": "FROM python:3.12-slim\nWORKDIR /app\nCOPY . /app\nCMD [\"python\", \"main.py\"]\n",
		})
	})
}

func (p *Provisioner) deploy(req *Request, id string) *Response {
	var body struct {
		Cluster string `json:"cluster"`
	}
	if r := decodeBody(req, &body); r != nil {
		return r
	}
	cluster := body.Cluster
	if cluster == "" {
		cluster = req.Header.Get("X-Cluster")
	}
	return p.withSandbox(id, func(s *sandbox) *Response {
		p.deployments++
		return jsonResponse(http.StatusOK, map[string]string{
			"deployment_id": fmt.Sprintf("dep-%d", p.deployments),
			"cluster":       cluster,
			"name":          s.ID,
			"public_url":    fmt.Sprintf("https://%s.%s.apps.invalid", strings.ToLower(url.PathEscape(s.ID)), cluster),
			"status":        "deploying",
			"created_at":    time.Now().UTC().Format(time.RFC3339),
		})
	})
}
