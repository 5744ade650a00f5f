// Package provisioner keeps the platform's sandboxes, catalog, bindings, secrets and
// deployments in memory, and answers the /api/ requests the broker routes to it.
package provisioner

import (
	"fmt"
	"net/http"
	"net/url"
	"sort"
	"strings"
	"sync"
	"time"

	"corvane/testbed/sandbox"
	"corvane/testbed/wire"
)

func (p *Provisioner) pushEnv(sb sandbox.Ref, vars map[string]string) {
	if r, ok := p.runtime.(sandbox.EnvReceiver); ok && len(vars) > 0 {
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

type box struct {
	sandbox.Ref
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

func (s *box) info() SandboxInfo {
	return SandboxInfo{SandboxID: s.ID, SandboxURL: s.URL, Status: s.Status,
		ExpiresAt: s.Expires.UTC().Format(time.RFC3339)}
}

// Provisioner keeps sandboxes, catalog, bindings, secrets and deployments in memory.
type Provisioner struct {
	mu          sync.Mutex
	domain      string
	runtime     sandbox.Runtime
	sandboxes   map[string]*box
	order       []string
	hosts       map[string]string // host -> sandbox id
	catalog     []CatalogEntry
	next        int
	deployments int
}

// New makes an empty provisioner handing out sandboxes under domain, served by rt.
func New(domain string, rt sandbox.Runtime) *Provisioner {
	return &Provisioner{domain: domain, runtime: rt, sandboxes: map[string]*box{},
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

// ByHost finds the sandbox served at host.
func (p *Provisioner) ByHost(host string) (sandbox.Ref, bool) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if id, ok := p.hosts[host]; ok {
		if s := p.sandboxes[id]; s != nil {
			return s.Ref, true
		}
	}
	return sandbox.Ref{}, false
}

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
	p.sandboxes, p.order, p.hosts = map[string]*box{}, nil, map[string]string{}
	p.catalog = defaultCatalog()
	p.mu.Unlock()
	for _, s := range old {
		p.runtime.Deleted(s.Ref)
	}
}

type route = wire.Route[func(p *Provisioner, req *wire.Request, params []string) *wire.Response]

var routes = []route{
	{Method: "GET", Pattern: "catalog", Handle: (*Provisioner).listCatalog},
	{Method: "GET", Pattern: "sandboxes", Handle: (*Provisioner).listSandboxes},
	{Method: "POST", Pattern: "sandboxes", Handle: (*Provisioner).createSandbox},
	{Method: "GET", Pattern: "sandboxes/{}", Handle: (*Provisioner).getSandbox},
	{Method: "DELETE", Pattern: "sandboxes/{}", Handle: (*Provisioner).deleteSandbox},
	{Method: "POST", Pattern: "sandboxes/{}/bindings", Handle: (*Provisioner).bind},
	{Method: "POST", Pattern: "sandboxes/{}/secrets", Handle: (*Provisioner).setSecret},
	{Method: "GET", Pattern: "sandboxes/{}/secrets", Handle: (*Provisioner).listSecrets},
	{Method: "POST", Pattern: "sandboxes/{}/build", Handle: (*Provisioner).build},
	{Method: "POST", Pattern: "sandboxes/{}/deploy", Handle: (*Provisioner).deploy},
}

// Handle serves one provisioner request.
func (p *Provisioner) Handle(req *wire.Request) *wire.Response {
	h, params, resp := wire.Match(routes, req, "/api/")
	if resp != nil {
		return resp
	}
	return h(p, req, params)
}

func (p *Provisioner) listCatalog(req *wire.Request, _ []string) *wire.Response {
	kind := req.URL.Query().Get("kind")
	if kind != "" {
		known := false
		for _, k := range catalogKinds {
			known = known || k == kind
		}
		if !known {
			return wire.ErrorResponse(http.StatusBadRequest, "unknown kind %q (service | dev_dep | skill)", kind)
		}
	}
	entries := []CatalogEntry{}
	for _, e := range p.Catalog() {
		if kind == "" || e.Kind == kind {
			entries = append(entries, e)
		}
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"entries": entries})
}

func (p *Provisioner) listSandboxes(*wire.Request, []string) *wire.Response {
	p.mu.Lock()
	defer p.mu.Unlock()
	list := []SandboxInfo{}
	for _, id := range p.order {
		list = append(list, p.sandboxes[id].info())
	}
	return wire.JSONResponse(http.StatusOK, map[string]any{"sandboxes": list})
}

var runtimeClasses = map[string]bool{"": true, "gvisor": true, "kata": true, "firecracker": true}

func (p *Provisioner) createSandbox(req *wire.Request, _ []string) *wire.Response {
	var body struct {
		SandboxID    string `json:"sandbox_id"`
		TTLSeconds   int64  `json:"ttl_seconds"`
		RuntimeClass string `json:"runtime_class"`
	}
	if r := wire.DecodeBody(req, &body); r != nil {
		return r
	}
	return p.Create(body.SandboxID, body.TTLSeconds, body.RuntimeClass, req.Header.Get("X-Cluster"))
}

// Create makes a sandbox (or hands back the one with that id) and answers as the
// provisioner does.
func (p *Provisioner) Create(id string, ttlSeconds int64, runtimeClass, cluster string) *wire.Response {
	if !runtimeClasses[runtimeClass] {
		return wire.ErrorResponse(http.StatusBadRequest, "unknown runtime_class %q (gvisor | kata | firecracker)", runtimeClass)
	}
	if ttlSeconds < 0 {
		return wire.ErrorResponse(http.StatusBadRequest, "ttl_seconds must not be negative")
	}
	if ttlSeconds == 0 {
		ttlSeconds = 3600
	}
	p.mu.Lock()
	if existing, ok := p.sandboxes[id]; ok && id != "" {
		// Creating an id that exists hands back that sandbox: ids are stable identities.
		info := existing.info()
		p.mu.Unlock()
		return wire.JSONResponse(http.StatusOK, info)
	}
	p.next++
	if id == "" {
		id = fmt.Sprintf("sandbox-%d", p.next)
	}
	host := fmt.Sprintf("sb-%d.%s", p.next, p.domain)
	now := time.Now()
	s := &box{
		Ref:      sandbox.Ref{ID: id, URL: "http://" + host, Host: host, RuntimeClass: runtimeClass},
		Status:   "running",
		Cluster:  cluster,
		Created:  now,
		Expires:  now.Add(time.Duration(ttlSeconds) * time.Second),
		Secrets:  map[string]secret{},
		Bindings: map[string]*binding{},
	}
	p.sandboxes[s.ID] = s
	p.order = append(p.order, s.ID)
	p.hosts[host] = s.ID
	info := s.info()
	p.mu.Unlock()
	p.runtime.Created(s.Ref)
	return wire.JSONResponse(http.StatusCreated, info)
}

// withSandbox runs f under the lock on an existing sandbox.
func (p *Provisioner) withSandbox(id string, f func(s *box) *wire.Response) *wire.Response {
	p.mu.Lock()
	defer p.mu.Unlock()
	s, ok := p.sandboxes[id]
	if !ok {
		return wire.ErrorResponse(http.StatusNotFound, "sandbox %q not found", id)
	}
	return f(s)
}

func (p *Provisioner) getSandbox(_ *wire.Request, params []string) *wire.Response {
	id := params[0]
	return p.withSandbox(id, func(s *box) *wire.Response { return wire.JSONResponse(http.StatusOK, s.info()) })
}

func (p *Provisioner) deleteSandbox(_ *wire.Request, params []string) *wire.Response {
	id := params[0]
	var gone *box
	r := p.withSandbox(id, func(s *box) *wire.Response {
		gone = s
		delete(p.sandboxes, id)
		delete(p.hosts, s.Host)
		for i, o := range p.order {
			if o == id {
				p.order = append(p.order[:i], p.order[i+1:]...)
				break
			}
		}
		return wire.NewResponse(http.StatusNoContent)
	})
	if gone != nil {
		p.runtime.Deleted(gone.Ref)
	}
	return r
}

func (p *Provisioner) bind(req *wire.Request, params []string) *wire.Response {
	id := params[0]
	var body struct {
		Service string            `json:"service"`
		Version string            `json:"version"`
		Env     map[string]string `json:"env"`
	}
	if r := wire.DecodeBody(req, &body); r != nil {
		return r
	}
	if body.Service == "" {
		return wire.ErrorResponse(http.StatusBadRequest, "service is required")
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
		return wire.ErrorResponse(http.StatusNotFound, "service %q is not in the catalog", body.Service)
	}
	if entry.Kind != "service" {
		return wire.ErrorResponse(http.StatusBadRequest, "%q is a %s, not a service", body.Service, entry.Kind)
	}
	for name := range body.Env {
		if !sandbox.ValidEnvName(name) {
			return wire.ErrorResponse(http.StatusBadRequest, "invalid env var name %q", name)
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
	var ref *sandbox.Ref
	r := p.withSandbox(id, func(s *box) *wire.Response {
		b := &binding{Service: body.Service, Version: version, EnvVars: names,
			ExpiresAt: s.Expires.UTC().Format(time.RFC3339)}
		s.Bindings[body.Service] = b
		sr := s.Ref
		ref = &sr
		return wire.JSONResponse(http.StatusOK, map[string]any{"service": b.Service, "version": b.Version,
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

func (p *Provisioner) setSecret(req *wire.Request, params []string) *wire.Response {
	id := params[0]
	var body struct {
		Name   string  `json:"name"`
		Value  *string `json:"value"`
		Source string  `json:"source"`
	}
	if r := wire.DecodeBody(req, &body); r != nil {
		return r
	}
	if !sandbox.ValidEnvName(body.Name) {
		return wire.ErrorResponse(http.StatusBadRequest, "invalid env var name %q", body.Name)
	}
	if body.Value == nil {
		return wire.ErrorResponse(http.StatusBadRequest, "value is required")
	}
	var ref *sandbox.Ref
	r := p.withSandbox(id, func(s *box) *wire.Response {
		// Only the name is kept: the value goes to the sandbox and is never read back.
		s.Secrets[body.Name] = secret{Source: body.Source}
		sr := s.Ref
		ref = &sr
		return wire.JSONResponse(http.StatusOK, map[string]any{"name": body.Name, "ok": true})
	})
	if ref != nil {
		p.pushEnv(*ref, map[string]string{body.Name: *body.Value})
	}
	return r
}

func (p *Provisioner) listSecrets(req *wire.Request, params []string) *wire.Response {
	id := params[0]
	return p.withSandbox(id, func(s *box) *wire.Response {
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
		return wire.JSONResponse(http.StatusOK, map[string]any{"names": names})
	})
}

func (s *box) manifest(image string) map[string]any {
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

func (p *Provisioner) build(req *wire.Request, params []string) *wire.Response {
	id := params[0]
	return p.withSandbox(id, func(s *box) *wire.Response {
		s.Builds++
		image := fmt.Sprintf("registry.%s/%s:build-%d", p.domain, url.PathEscape(s.ID), s.Builds)
		return wire.JSONResponse(http.StatusOK, map[string]any{
			"image":      image,
			"manifest":   s.manifest(image),
			"dockerfile": "FROM python:3.12-slim\nWORKDIR /app\nCOPY . /app\nCMD [\"python\", \"main.py\"]\n",
		})
	})
}

func (p *Provisioner) deploy(req *wire.Request, params []string) *wire.Response {
	id := params[0]
	var body struct {
		Cluster string `json:"cluster"`
	}
	if r := wire.DecodeBody(req, &body); r != nil {
		return r
	}
	cluster := body.Cluster
	if cluster == "" {
		cluster = req.Header.Get("X-Cluster")
	}
	return p.withSandbox(id, func(s *box) *wire.Response {
		p.deployments++
		return wire.JSONResponse(http.StatusOK, map[string]string{
			"deployment_id": fmt.Sprintf("dep-%d", p.deployments),
			"cluster":       cluster,
			"name":          s.ID,
			"public_url":    fmt.Sprintf("https://%s.%s.apps.invalid", strings.ToLower(url.PathEscape(s.ID)), cluster),
			"status":        "deploying",
			"created_at":    time.Now().UTC().Format(time.RFC3339),
		})
	})
}
