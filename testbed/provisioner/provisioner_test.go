package provisioner

import (
	"encoding/json"
	"strings"
	"testing"

	"corvane/testbed/canned"
	"corvane/testbed/wire/wiretest"
)

func TestProvisionerSandboxes(t *testing.T) {
	p := New("sandbox.invalid", canned.New(nil))
	wiretest.RunSteps(t, p.Handle, []wiretest.Step{
		{"GET", "/api/sandboxes", "", 200, `{"sandboxes":[]}`},
		{"POST", "/api/sandboxes", `{"sandbox_id":"a/b","ttl_seconds":60}`, 201, `"sandbox_url":"http://sb-1.sandbox.invalid"`},
		{"POST", "/api/sandboxes", `{"sandbox_id":"a/b"}`, 200, `"sandbox_id":"a/b"`},
		{"POST", "/api/sandboxes", `{}`, 201, `"sandbox_id":"sandbox-2"`},
		{"POST", "/api/sandboxes", `{"sandbox_id":"c","runtime_class":"vm"}`, 400, "unknown runtime_class"},
		{"POST", "/api/sandboxes", `{"sandbox_id":`, 400, "invalid JSON body"},
		{"GET", "/api/sandboxes/a%2Fb", "", 200, `"status":"running"`},
		{"GET", "/api/sandboxes/a/b", "", 404, "no such endpoint"},
		{"GET", "/api/sandboxes", "", 200, `"sandbox_id":"sandbox-2"`},
		{"DELETE", "/api/sandboxes/a%2Fb", "", 204, ""},
		{"DELETE", "/api/sandboxes/a%2Fb", "", 404, `sandbox \"a/b\" not found`},
		{"PUT", "/api/sandboxes", "", 405, "not allowed"},
		{"GET", "/api/nothing", "", 404, "no such endpoint"},
	})
	_, gone := p.ByHost("sb-1.sandbox.invalid")
	_, kept := p.ByHost("sb-2.sandbox.invalid")
	if gone || !kept {
		t.Fatal("host index not kept in step with the sandboxes")
	}
}

func TestProvisionerCatalogBindingsSecretsBuildDeploy(t *testing.T) {
	p := New("sandbox.invalid", canned.New(nil))
	wiretest.RunSteps(t, p.Handle, []wiretest.Step{
		{"GET", "/api/catalog?kind=service", "", 200, `"name":"trino"`},
		{"GET", "/api/catalog?kind=skill", "", 200, `"kind":"skill"`},
		{"GET", "/api/catalog?kind=tool", "", 400, "unknown kind"},
		{"POST", "/api/sandboxes", `{"sandbox_id":"s"}`, 201, ""},
		{"POST", "/api/sandboxes/s/bindings", `{"service":"trino"}`, 200, `"env_vars":["TRINO_URL","TRINO_USER","TRINO_PASSWORD"]`},
		{"POST", "/api/sandboxes/s/bindings", `{"service":"shared-postgres","version":"15","env":{"PGHOST":"h"}}`, 200, `"version":"15"`},
		{"POST", "/api/sandboxes/s/bindings", `{"service":"python"}`, 400, "not a service"},
		{"POST", "/api/sandboxes/s/bindings", `{"service":"kafka"}`, 404, "not in the catalog"},
		{"POST", "/api/sandboxes/nope/bindings", `{"service":"trino"}`, 404, "not found"},
		{"POST", "/api/sandboxes/s/secrets", `{"name":"API_KEY","value":"v1","source":"cli"}`, 200, `"ok":true`},
		{"POST", "/api/sandboxes/s/secrets", `{"name":"EMPTY","value":"","source":"mcp"}`, 200, `"ok":true`},
		{"POST", "/api/sandboxes/s/secrets", `{"name":"1BAD","value":"v"}`, 400, "invalid env var name"},
		{"POST", "/api/sandboxes/s/secrets", `{"name":"NOVALUE"}`, 400, "value is required"},
		{"GET", "/api/sandboxes/s/secrets", "", 200, `{"names":["API_KEY","EMPTY","PGDATABASE","PGHOST"`},
		{"POST", "/api/sandboxes/s/build", `{}`, 200, `"requires":["shared-postgres","trino"]`},
		{"POST", "/api/sandboxes/s/deploy", `{}`, 200, `"cluster":"dev"`},
		{"POST", "/api/sandboxes/s/deploy", `{"cluster":"prod"}`, 200, `"public_url":"https://s.prod.apps.invalid"`},
		{"GET", "/api/sandboxes/s/deploy", "", 405, "not allowed"},
	})
	// The secret's value is never kept.
	for _, st := range p.State() {
		raw, _ := json.Marshal(st)
		if strings.Contains(string(raw), "v1") {
			t.Fatalf("state holds a secret value: %s", raw)
		}
	}
}
