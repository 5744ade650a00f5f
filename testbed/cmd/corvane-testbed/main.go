// Command corvane-testbed runs a local stand-in for the remote sandbox platform, for tests
// and local development only. Once every listener is up it prints one JSON line with the
// addresses on stdout, then serves until SIGINT, SIGTERM or the end of stdin when
// -exit-on-stdin-eof is set.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	"time"

	"corvane/testbed/local"
	"corvane/testbed/platform"
)

func main() {
	if local.IsSandboxAgent() {
		local.RunSandboxAgent()
		return
	}
	var opts platform.Options
	var clusters string
	var noTLS, stdinEOF bool
	flag.StringVar(&opts.StateDir, "state-dir", "", "directory for the CA and server certificate (default: a new temporary directory)")
	flag.IntVar(&opts.ControlHTTPPort, "control-port", 0, "control plane http port (0: any free port)")
	flag.IntVar(&opts.ControlHTTPSPort, "control-tls-port", 0, "control plane https port (0: any free port)")
	flag.IntVar(&opts.BrokerPort, "broker-port", 0, "broker port (0: any free port)")
	flag.IntVar(&opts.AdminPort, "admin-port", 0, "admin API port (0: any free port)")
	flag.BoolVar(&noTLS, "no-tls", false, "serve the broker over plain http, without client certificates")
	flag.StringVar(&clusters, "clusters", "dev,prod", "comma-separated clusters the broker serves")
	flag.StringVar(&opts.EnrollToken, "token", "", "enrollment token accepted any number of times (default: random)")
	flag.DurationVar(&opts.KeepAlive, "keepalive", 15*time.Second, "the broker's yamux keep-alive period")
	flag.StringVar(&opts.SandboxDomain, "sandbox-domain", "sandbox.invalid", "domain under which sandbox URLs are handed out")
	var trace bool
	flag.BoolVar(&trace, "v", false, "print one line per answered request on stderr")
	flag.BoolVar(&stdinEOF, "exit-on-stdin-eof", false, "stop when standard input ends (ties the testbed to its parent)")
	var localMode bool
	var localRoot, isolation string
	flag.BoolVar(&localMode, "local", false, "run sandboxes for real on this machine instead of answering from memory")
	flag.StringVar(&localRoot, "local-root", "", "directory of the local sandboxes' workspaces (default: <state-dir>/sandboxes)")
	flag.StringVar(&isolation, "isolation", local.DefaultIsolation(),
		"local sandboxes: auto (bubblewrap when it works here), bwrap (required) or none; $"+local.IsolationEnv+" sets the default")
	flag.Parse()
	if flag.NArg() != 0 {
		fmt.Fprintf(os.Stderr, "corvane-testbed: unexpected argument %q\n", flag.Arg(0))
		os.Exit(2)
	}
	opts.BrokerTLS = !noTLS
	if trace {
		opts.Trace = os.Stderr
	}
	opts.Clusters = []string{}
	for _, c := range strings.Split(clusters, ",") {
		if c = strings.TrimSpace(c); c != "" {
			opts.Clusters = append(opts.Clusters, c)
		}
	}
	if opts.StateDir == "" {
		dir, err := os.MkdirTemp("", "corvane-testbed-")
		if err != nil {
			fmt.Fprintf(os.Stderr, "corvane-testbed: %v\n", err)
			os.Exit(1)
		}
		opts.StateDir = dir
	}

	var localRT *local.Runtime
	if localMode {
		if localRoot == "" {
			localRoot = filepath.Join(opts.StateDir, "sandboxes")
		}
		rt, err := local.New(local.Options{Root: localRoot, Isolation: isolation})
		if err != nil {
			fmt.Fprintf(os.Stderr, "corvane-testbed: %v\n", err)
			os.Exit(1)
		}
		localRT, opts.Runtime = rt, rt
	}

	tb, err := platform.Start(opts)
	if err != nil {
		fmt.Fprintf(os.Stderr, "corvane-testbed: %v\n", err)
		os.Exit(1)
	}
	line, _ := json.Marshal(tb.Info())
	if localRT != nil {
		var ready map[string]any
		json.Unmarshal(line, &ready)
		ready["runtime"], ready["local_root"], ready["isolated"] = "local", localRT.Root(), localRT.Isolated()
		line, _ = json.Marshal(ready)
	}
	os.Stdout.Write(append(line, '\n'))

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	if stdinEOF {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			stop <- syscall.SIGTERM
		}()
	}
	<-stop
	tb.Close()
}
