#!/usr/bin/env python3
"""`corvane stdio` under tool calls: its memory idle and loaded, and its CPU per tool call
through the tunnel beside the Go client's bare HTTP request, in the same run.

  corvane   `corvane stdio`, driven by bench/mcp's driver with `sandbox_list` calls for one
            sandbox: each is one JSON-RPC request parsed, one GET /api/sandboxes/sbx-1 on a
            fresh stream, one answer decoded and written back, so the CPU per call is the whole
            laptop side of a tool call, MCP layer included
  go        bench/tunnel/go's client: one small JSON POST per fresh stream on the reference
            yamux library with net/http, nothing else (bench/tunnel/run.sh's peer)

Both talk to the same far side, bench/tunnel/go's server (a plain broker answering every
request with the same small sandbox record), so calls per second and latency compare too.
Each round runs the Go client and then corvane at 1 and at 32 calls in flight, back to back,
and then both as a slow client: one call at a time with a pause after each answer (--pause-us),
where every call pays the wake-ups and system calls of a process that fell asleep (such runs
have "inflight": "slow" and a fifth of the calls). Memory is `corvane stdio`'s, from
/proc/PID/status and /proc/PID/smaps_rollup: resident (VmRSS), private (RssAnon, the
anonymous resident memory: heap, stacks, library data; the program's own mapped pages are not
in it) and proportional (Pss), idle half a second after initialize (the tunnel dialled, no
call yet) and loaded half-way through the calls; peak RSS is its maximum over the whole run.

    bench/stdio/run.py [--build build/bench] [--rounds 5] [--calls 5000] [--pause-us 200]
                       [--json]

The build directory needs the targets corvane and mcp_bench_driver. With
--json it prints one JSON line per run instead of the table (bench/run takes those). GOCACHE,
when set, keeps the Go build between runs.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from processes import go_build, read_line, stop  # noqa: E402


def run_json(cmd, env=None):
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.strip()[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=5000)
    ap.add_argument("--pause-us", type=int, default=200, help="the slow client's pause")
    ap.add_argument("--json", action="store_true", help="one JSON line per run")
    args = ap.parse_args()

    corvane = os.path.join(args.build, "src", "cli", "corvane")
    driver = os.path.join(args.build, "bench", "mcp", "mcp_bench_driver")
    tmp = tempfile.mkdtemp(prefix="stdio-bench-")
    procs = []
    try:
        gobin = os.path.join(tmp, "tunnel-bench")
        go_build(os.path.join(ROOT, "bench", "tunnel", "go"), gobin, tmp)

        srv = subprocess.Popen([gobin, "serve"], stdout=subprocess.PIPE, text=True)
        procs.append(srv)
        addr = read_line(srv).split()[1]
        cfg = os.path.join(tmp, "corvane.json")
        with open(cfg, "w") as f:
            json.dump({"app_url": "", "broker_url": f"http://{addr}", "device_id": "bench",
                       "cluster": "dev"}, f)
        env = dict(os.environ, CORVANE_CONFIG=cfg)

        warmup = max(100, args.calls // 10)
        rows = []
        for rnd in range(1, args.rounds + 1):
            for inflight in (1, 32, "slow"):
                slow = inflight == "slow"
                calls = max(100, args.calls // 5) if slow else args.calls
                k = 1 if slow else inflight
                g = run_json([gobin, "client", "-addr", addr, "-n", str(calls), "-inflight",
                              str(k), "-pause", f"{args.pause_us if slow else 0}us"])
                rows.append({"impl": "go", "round": rnd, "inflight": inflight, "calls": calls,
                             "calls_per_sec": g["rps"], "p50_us": g["p50_us"],
                             "p99_us": g["p99_us"], "cpu_us_per_call": g["cpu_us_per_req"]})
                c = run_json([driver, "--calls", str(calls), "--inflight", str(k), "--warmup",
                              str(warmup), "--settle-ms", "500", "--pause-us",
                              str(args.pause_us if slow else 0), "--tool", "sandbox_list",
                              "--args", '{"sandbox_id":"sbx-1"}', "--expect", "sbx-1", "--",
                              corvane, "stdio"],
                             env=env)
                rows.append(dict(c, impl="corvane", round=rnd, inflight=inflight))
                if args.json:
                    print(json.dumps(rows[-2]), flush=True)
                    print(json.dumps(rows[-1]), flush=True)
            print(f"round {rnd}/{args.rounds} done", file=sys.stderr)
        if args.json:
            return

        def med(impl, inflight, key):
            return statistics.median(r[key] for r in rows
                                     if r["impl"] == impl and r["inflight"] == inflight)

        print(f"{args.calls} calls per run, medians of {args.rounds} rounds")
        print(f"{'impl':<8} {'in flight':>9} {'calls/s':>9} {'p50 us':>8} {'p99 us':>8} "
              f"{'cpu us/call':>12} {'idle RSS':>9} {'idle anon':>9} {'idle PSS':>9} "
              f"{'load anon':>9} {'peak RSS':>9}")
        for inflight in (1, 32, "slow"):
            for impl in ("corvane", "go"):
                line = (f"{impl:<8} {inflight:>9} {med(impl, inflight, 'calls_per_sec'):>9.0f} "
                        f"{med(impl, inflight, 'p50_us'):>8.0f} "
                        f"{med(impl, inflight, 'p99_us'):>8.0f} "
                        f"{med(impl, inflight, 'cpu_us_per_call'):>12.1f}")
                if impl == "corvane":
                    line += "".join(f" {med(impl, inflight, key) / 1024:>7.1f}MB" for key in (
                        "idle_rss_kb", "idle_anon_kb", "idle_pss_kb", "loaded_anon_kb",
                        "max_rss_kb"))
                print(line)
            print(f"  at {inflight} in flight: cpu per call x"
                  f"{med('corvane', inflight, 'cpu_us_per_call') / med('go', inflight, 'cpu_us_per_call'):.2f}"
                  " of the Go client's bare request")
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
