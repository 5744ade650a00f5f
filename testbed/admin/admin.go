// Package admin is the testbed's admin API: plain HTTP on loopback through which tests read
// the request log, install scripted answers, inject faults and set up state without a
// device. It is test scaffolding: it listens in the local platform too, but the demo never
// calls it.
package admin

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net/http"
	"strconv"
	"time"

	"corvane/testbed/broker"
	"corvane/testbed/control"
	"corvane/testbed/pki"
	"corvane/testbed/provisioner"
	"corvane/testbed/reqlog"
	"corvane/testbed/script"
)

// The admin API speaks JSON in and out, errors as {"message": ...}.

// Deps are the parts of the running testbed the admin API reads and changes.
type Deps struct {
	Info        func() any // the ready line
	Log         *reqlog.Log
	Scripts     *script.Scripts
	Broker      *broker.Broker
	Provisioner *provisioner.Provisioner
	PKI         *pki.PKI
	Tokens      *control.Tokens
	Reset       func() // POST /admin/reset
}

// writeJSON answers with a stated length, so the small loopback clients of the tests never
// meet chunked coding.
func writeJSON(w http.ResponseWriter, status int, v any) {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		status = http.StatusInternalServerError
		buf.Reset()
		buf.WriteString(`{"message":"cannot encode answer"}` + "\n")
	}
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Content-Length", strconv.Itoa(buf.Len()))
	w.WriteHeader(status)
	w.Write(buf.Bytes())
}

func adminError(w http.ResponseWriter, status int, format string, args ...any) {
	writeJSON(w, status, map[string]string{"message": fmt.Sprintf(format, args...)})
}

// decodeAdmin reads a JSON body strictly; an empty body leaves v as it is.
func decodeAdmin(w http.ResponseWriter, r *http.Request, v any) bool {
	var buf bytes.Buffer
	if _, err := buf.ReadFrom(r.Body); err != nil {
		adminError(w, http.StatusBadRequest, "read body: %v", err)
		return false
	}
	if len(bytes.TrimSpace(buf.Bytes())) == 0 {
		return true
	}
	dec := json.NewDecoder(&buf)
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		adminError(w, http.StatusBadRequest, "invalid JSON body: %v", err)
		return false
	}
	return true
}

func queryInt(r *http.Request, name string) (int64, error) {
	v := r.URL.Query().Get(name)
	if v == "" {
		return 0, nil
	}
	n, err := strconv.ParseInt(v, 10, 64)
	if err != nil {
		return 0, fmt.Errorf("query %s=%q is not an integer", name, v)
	}
	return n, nil
}

// Handler serves the admin API.
func Handler(d Deps) http.Handler {
	mux := http.NewServeMux()
	method := func(m string, h http.HandlerFunc) http.HandlerFunc {
		return func(w http.ResponseWriter, r *http.Request) {
			if r.Method != m {
				adminError(w, http.StatusMethodNotAllowed, "use %s on %s", m, r.URL.Path)
				return
			}
			h(w, r)
		}
	}

	mux.HandleFunc("/admin/info", method("GET", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, http.StatusOK, d.Info())
	}))

	mux.HandleFunc("/admin/requests", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "GET":
			q := r.URL.Query()
			since, err1 := queryInt(r, "since")
			min, err2 := queryInt(r, "min")
			waitMS, err3 := queryInt(r, "wait_ms")
			for _, err := range []error{err1, err2, err3} {
				if err != nil {
					adminError(w, http.StatusBadRequest, "%v", err)
					return
				}
			}
			f := reqlog.Filter{Component: q.Get("component"), Method: q.Get("method"), Path: q.Get("path"),
				PathPrefix: q.Get("path_prefix"), Since: since}
			writeJSON(w, http.StatusOK, map[string]any{
				"requests": d.Log.Get(f, int(min), time.Duration(waitMS)*time.Millisecond)})
		case "DELETE":
			d.Log.Clear()
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		default:
			adminError(w, http.StatusMethodNotAllowed, "use GET or DELETE on %s", r.URL.Path)
		}
	})

	mux.HandleFunc("/admin/scripts", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "GET":
			writeJSON(w, http.StatusOK, map[string]any{"scripts": d.Scripts.List()})
		case "POST":
			// One script object, or a list of them.
			var raw json.RawMessage
			if !decodeAdmin(w, r, &raw) {
				return
			}
			var list []*script.Script
			trimmed := bytes.TrimSpace(raw)
			var err error
			if len(trimmed) > 0 && trimmed[0] == '[' {
				err = strictUnmarshal(trimmed, &list)
			} else {
				var one script.Script
				err = strictUnmarshal(trimmed, &one)
				list = []*script.Script{&one}
			}
			if err != nil {
				adminError(w, http.StatusBadRequest, "invalid script: %v", err)
				return
			}
			ids, err := d.Scripts.Add(list)
			if err != nil {
				adminError(w, http.StatusBadRequest, "%v", err)
				return
			}
			writeJSON(w, http.StatusOK, map[string]any{"ids": ids})
		case "DELETE":
			id, err := queryInt(r, "id")
			if err != nil {
				adminError(w, http.StatusBadRequest, "%v", err)
				return
			}
			if !d.Scripts.Remove(int(id)) {
				adminError(w, http.StatusNotFound, "no script %d", id)
				return
			}
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		default:
			adminError(w, http.StatusMethodNotAllowed, "use GET, POST or DELETE on %s", r.URL.Path)
		}
	})

	mux.HandleFunc("/admin/faults/upgrade", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "POST":
			var f broker.UpgradeFault
			if !decodeAdmin(w, r, &f) {
				return
			}
			if err := f.Validate(); err != nil {
				adminError(w, http.StatusBadRequest, "%v", err)
				return
			}
			d.Broker.Faults().SetUpgrade(&f)
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		case "DELETE":
			d.Broker.Faults().SetUpgrade(nil)
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		default:
			adminError(w, http.StatusMethodNotAllowed, "use POST or DELETE on %s", r.URL.Path)
		}
	})
	mux.HandleFunc("/admin/faults/drop", method("POST", func(w http.ResponseWriter, r *http.Request) {
		body := struct {
			Reset bool `json:"reset"`
		}{}
		if !decodeAdmin(w, r, &body) {
			return
		}
		writeJSON(w, http.StatusOK, map[string]int{"dropped": d.Broker.DropTunnels(body.Reset)})
	}))
	mux.HandleFunc("/admin/faults/goaway", method("POST", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, http.StatusOK, map[string]int{"sessions": d.Broker.GoAway()})
	}))
	mux.HandleFunc("/admin/faults/garbage", method("POST", func(w http.ResponseWriter, r *http.Request) {
		body := struct {
			Data string `json:"data"`
		}{}
		if !decodeAdmin(w, r, &body) {
			return
		}
		if body.Data == "" {
			body.Data = "garbage on the tunnel\r\n"
		}
		writeJSON(w, http.StatusOK, map[string]int{"sessions": d.Broker.SendGarbage([]byte(body.Data))})
	}))
	mux.HandleFunc("/admin/faults/down", method("POST", func(w http.ResponseWriter, r *http.Request) {
		var body struct {
			MS int `json:"ms"`
		}
		if !decodeAdmin(w, r, &body) {
			return
		}
		if body.MS < 0 {
			adminError(w, http.StatusBadRequest, "ms must not be negative")
			return
		}
		if err := d.Broker.GoDown(time.Duration(body.MS) * time.Millisecond); err != nil {
			adminError(w, http.StatusConflict, "%v", err)
			return
		}
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))
	mux.HandleFunc("/admin/faults/pings", method("POST", func(w http.ResponseWriter, r *http.Request) {
		body := struct {
			Answer bool `json:"answer"`
		}{}
		if !decodeAdmin(w, r, &body) {
			return
		}
		d.Broker.Faults().SetPings(body.Answer)
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))
	mux.HandleFunc("/admin/faults/stall", method("POST", func(w http.ResponseWriter, r *http.Request) {
		body := struct {
			Stall bool `json:"stall"`
		}{Stall: true}
		if !decodeAdmin(w, r, &body) {
			return
		}
		d.Broker.Faults().SetStalled(body.Stall)
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))
	mux.HandleFunc("/admin/faults/release", method("POST", func(w http.ResponseWriter, r *http.Request) {
		d.Scripts.Release()
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))
	mux.HandleFunc("/admin/faults", method("DELETE", func(w http.ResponseWriter, r *http.Request) {
		d.Broker.Faults().Reset()
		d.Scripts.Release()
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))

	mux.HandleFunc("/admin/tunnels", method("GET", func(w http.ResponseWriter, r *http.Request) {
		min, err1 := queryInt(r, "min")
		waitMS, err2 := queryInt(r, "wait_ms")
		if err1 != nil || err2 != nil {
			adminError(w, http.StatusBadRequest, "min and wait_ms must be integers")
			return
		}
		// Waiting lets a test follow a reconnect without sleeping.
		deadline := time.Now().Add(time.Duration(waitMS) * time.Millisecond)
		for {
			list := d.Broker.Tunnels()
			if len(list) >= int(min) || time.Now().After(deadline) {
				writeJSON(w, http.StatusOK, map[string]any{"tunnels": list})
				return
			}
			time.Sleep(10 * time.Millisecond)
		}
	}))

	mux.HandleFunc("/admin/clusters", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "GET":
			writeJSON(w, http.StatusOK, map[string]any{"clusters": d.Broker.Clusters()})
		case "PUT":
			var body struct {
				Clusters []broker.ClusterInfo `json:"clusters"`
			}
			if !decodeAdmin(w, r, &body) {
				return
			}
			d.Broker.SetClusters(body.Clusters)
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		default:
			adminError(w, http.StatusMethodNotAllowed, "use GET or PUT on %s", r.URL.Path)
		}
	})

	mux.HandleFunc("/admin/catalog", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "GET":
			writeJSON(w, http.StatusOK, map[string]any{"entries": d.Provisioner.Catalog()})
		case "PUT":
			var body struct {
				Entries []provisioner.CatalogEntry `json:"entries"`
			}
			if !decodeAdmin(w, r, &body) {
				return
			}
			d.Provisioner.SetCatalog(body.Entries)
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		default:
			adminError(w, http.StatusMethodNotAllowed, "use GET or PUT on %s", r.URL.Path)
		}
	})

	mux.HandleFunc("/admin/ports", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "GET":
			writeJSON(w, http.StatusOK, map[string]any{"ports": d.Broker.Ports().All()})
		case "PUT":
			var body struct {
				Sandbox string `json:"sandbox"`
				Port    int    `json:"port"`
				Target  string `json:"target"`
			}
			if !decodeAdmin(w, r, &body) {
				return
			}
			if body.Sandbox == "" || body.Port < 1 || body.Port > 65535 {
				adminError(w, http.StatusBadRequest, "sandbox and a port in 1..65535 are required")
				return
			}
			d.Broker.Ports().Set(body.Sandbox, body.Port, body.Target)
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		default:
			adminError(w, http.StatusMethodNotAllowed, "use GET or PUT on %s", r.URL.Path)
		}
	})

	mux.HandleFunc("/admin/sandboxes", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case "GET":
			writeJSON(w, http.StatusOK, map[string]any{"sandboxes": d.Provisioner.State()})
		case "POST":
			// A sandbox without a provisioner round trip, for runtime tests.
			var body struct {
				SandboxID    string `json:"sandbox_id"`
				TTLSeconds   int64  `json:"ttl_seconds"`
				RuntimeClass string `json:"runtime_class"`
				Cluster      string `json:"cluster"`
			}
			if !decodeAdmin(w, r, &body) {
				return
			}
			resp := d.Provisioner.Create(body.SandboxID, body.TTLSeconds, body.RuntimeClass, body.Cluster)
			status := resp.Status
			if status < 400 {
				status = http.StatusOK
			}
			w.Header().Set("Content-Type", "application/json")
			w.Header().Set("Content-Length", strconv.Itoa(len(resp.Body)))
			w.WriteHeader(status)
			w.Write(resp.Body)
		default:
			adminError(w, http.StatusMethodNotAllowed, "use GET or POST on %s", r.URL.Path)
		}
	})

	mux.HandleFunc("/admin/devices", method("POST", func(w http.ResponseWriter, r *http.Request) {
		var body struct {
			Name string `json:"name"`
		}
		if !decodeAdmin(w, r, &body) {
			return
		}
		certPEM, keyPEM, notAfter, err := d.PKI.IssueDevice(body.Name)
		if err != nil {
			adminError(w, http.StatusBadRequest, "%v", err)
			return
		}
		writeJSON(w, http.StatusOK, map[string]string{
			"device_id": body.Name, "common_name": "device-" + body.Name,
			"cert_pem": string(certPEM), "key_pem": string(keyPEM), "ca_pem": string(d.PKI.CAPEM),
			"expires_at": notAfter.Format(time.RFC3339),
		})
	}))

	mux.HandleFunc("/admin/tokens", method("POST", func(w http.ResponseWriter, r *http.Request) {
		var body struct {
			Token string `json:"token"`
			Uses  int    `json:"uses"`
		}
		if !decodeAdmin(w, r, &body) {
			return
		}
		token, err := d.Tokens.Add(body.Token, body.Uses)
		if err != nil {
			adminError(w, http.StatusInternalServerError, "%v", err)
			return
		}
		writeJSON(w, http.StatusOK, map[string]string{"token": token})
	}))

	mux.HandleFunc("/admin/reset", method("POST", func(w http.ResponseWriter, r *http.Request) {
		d.Reset()
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))

	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		adminError(w, http.StatusNotFound, "no admin endpoint %s", r.URL.Path)
	})
	return mux
}

func strictUnmarshal(b []byte, v any) error {
	dec := json.NewDecoder(bytes.NewReader(b))
	dec.DisallowUnknownFields()
	return dec.Decode(v)
}
