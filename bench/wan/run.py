#!/usr/bin/env python3
"""corvane over a long link, beside the Go client on the reference yamux, in the same run.

A relay (bench/wan/relay) stands between each client and its broker and adds a fixed one-way
delay per direction, so a round trip costs what it costs from a laptop on Wi-Fi; a link can
also be capped in rate. For every link both clients go through the same relay to the same
broker, back to back in every round:

  forward   `corvane forward` vs bench/forward/goclient, through the testbed broker (TLS,
            yamux) to bench/forward/load's service: download and upload on 1 and on 8
            connections, in MB/s (10^6 bytes per second)
  call      `corvane stdio` (`sandbox_list`, driven by bench/mcp's driver) vs bench/tunnel/go's
            client (a small POST), each call on a fresh stream to bench/tunnel/go's broker, one
            in flight: p50 and p99 latency
  big       the same with a 4 MiB answer (sandbox "sbx-big"): the time of a large tool result
  start     `corvane stdio` from its start to its answer to `initialize` (dial, TLS, upgrade)
  rss       `corvane forward`'s peak RSS over the link's whole run (8 downloading
            connections included)

    bench/wan/run.py [--build build/bench] [--rounds 3] [--links 20,50,100,100@100]
                     [--bytes 33554432] [--calls 40] [--scenarios down-1,...] [--no-calls]
                     [--json]

A link is an RTT in milliseconds, optionally "@" a rate cap in Mbit/s per direction; a new
connection's first bytes also wait one round trip, as for a TCP handshake. The
figures are medians of the rounds. CORVANE_TUNNEL_WINDOW=fixed in the environment makes
corvane keep the fixed 256 KiB stream window (the auto-tuning off), for comparison. With --json
it prints one JSON line per measurement (bench/run takes those).

The build directory needs corvane, corvane_testbed and mcp_bench_driver. The Go tools are
built in GOPATH mode (nothing is downloaded); GOCACHE, when set, keeps their builds.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from processes import go_build, read_line, admin, add_device, status_kib, stop  # noqa: E402
SCENARIOS = [("down-1", "down", 1), ("up-1", "up", 1), ("down-8", "down", 8), ("up-8", "up", 8)]


def run_json(cmd, env=None, timeout=900):
    r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.strip()[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def parse_link(text):
    rtt, _, cap = text.partition("@")
    return {"rtt_ms": int(rtt), "cap_mbit": int(cap) if cap else 0,
            "name": f"RTT {int(rtt)} ms" + (f", {int(cap)} Mbit/s" if cap else "")}


class Procs:
    """Processes started here, stopped in reverse order."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        stop(p)

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--links", default="20,50,100,100@100",
                    help="RTTs in ms, each optionally @ a cap in Mbit/s")
    ap.add_argument("--bytes", type=int, default=32 << 20,
                    help="bytes per forward scenario, split over its connections")
    ap.add_argument("--calls", type=int, default=40, help="measured calls per run")
    ap.add_argument("--scenarios", default=",".join(s[0] for s in SCENARIOS),
                    help="forward scenarios to run (default: all)")
    ap.add_argument("--no-calls", action="store_true", help="forward figures only")
    ap.add_argument("--json", action="store_true", help="one JSON line per measurement")
    args = ap.parse_args()
    scenarios = [s for s in SCENARIOS if s[0] in args.scenarios.split(",")]
    links = [parse_link(x) for x in args.links.split(",") if x.strip()]

    corvane = os.path.join(args.build, "src", "cli", "corvane")
    testbed = os.path.join(args.build, "testbed", "corvane-testbed")
    driver = os.path.join(args.build, "bench", "mcp", "mcp_bench_driver")
    tmp = tempfile.mkdtemp(prefix="wan-bench-")
    procs = Procs()
    rows = []

    def emit(**record):
        rows.append(record)
        if args.json:
            print(json.dumps(record), flush=True)

    try:
        tools = {}
        for name, src in (("relay", "bench/wan/relay"), ("load", "bench/forward/load"),
                          ("goclient", "bench/forward/goclient"), ("tunnel", "bench/tunnel/go")):
            tools[name] = os.path.join(tmp, name)
            go_build(os.path.join(ROOT, src), tools[name], tmp)

        # The testbed broker for forward, with the load service as sandbox sb's port 5000.
        tb = procs.start([testbed, "-state-dir", os.path.join(tmp, "tb")])
        info = json.loads(read_line(tb))
        dev = add_device(info["admin_url"], tmp)
        svc = procs.start([tools["load"], "serve"])
        svc_port = int(read_line(svc).split()[1])
        admin(info["admin_url"], "PUT", "/admin/ports",
              {"sandbox": "sb", "port": 5000, "target": f"127.0.0.1:{svc_port}"})
        broker_addr = info["broker_url"].split("://", 1)[1].rstrip("/")
        # The plain broker for tool calls.
        tsrv = procs.start([tools["tunnel"], "serve"])
        call_addr = read_line(tsrv).split()[1]

        for link in links:
            delay = f"{link['rtt_ms'] / 2}ms"
            relays = {}
            for key, target in (("forward", broker_addr), ("call", call_addr)):
                p = procs.start([tools["relay"], "-target", target, "-delay", delay,
                                 "-rate-mbit", str(link["cap_mbit"])])
                relays[key] = read_line(p).split()[1]
            fcfg = os.path.join(tmp, f"forward-{link['rtt_ms']}-{link['cap_mbit']}.json")
            with open(fcfg, "w") as f:
                json.dump({"app_url": "", "broker_url": f"https://{relays['forward']}",
                           "device_id": dev["id"], "cluster": "dev",
                           "device_cert_path": dev["cert"], "device_key_path": dev["key"],
                           "ca_cert_path": dev["ca"]}, f)
            ccfg = os.path.join(tmp, f"call-{link['rtt_ms']}-{link['cap_mbit']}.json")
            with open(ccfg, "w") as f:
                json.dump({"app_url": "", "broker_url": f"http://{relays['call']}",
                           "device_id": "bench", "cluster": "dev"}, f)

            ours = procs.start([corvane, "forward", "sb:5000", "--local", "0"],
                               env=dict(os.environ, CORVANE_CONFIG=fcfg))
            ours_port = int(read_line(ours).split("tcp://localhost:")[1].split()[0])
            read_line(ours)
            peer = procs.start([tools["goclient"], "-broker", f"https://{relays['forward']}",
                                "-cert", dev["cert"], "-key", dev["key"], "-ca", dev["ca"],
                                "-device", dev["id"], "-target", "sb:5000"])
            peer_port = int(read_line(peer).split()[1])
            fwds = (("corvane", ours_port), ("go", peer_port))
            base = dict(link=link["name"], rtt_ms=link["rtt_ms"], cap_mbit=link["cap_mbit"])
            cenv = dict(os.environ, CORVANE_CONFIG=ccfg)
            for rnd in range(1, args.rounds + 1):
                for scenario, mode, conns in scenarios:
                    for impl, port in fwds:
                        out = run_json([tools["load"], "run", "-port", str(port), "-mode", mode,
                                        "-bytes", str(args.bytes), "-conns", str(conns)])
                        if out["errors"]:
                            raise RuntimeError(f"{impl} {scenario}: {out['errors']} failed "
                                               "connections")
                        emit(**base, kind="forward", scenario=scenario, impl=impl, round=rnd,
                             mb_per_s=out["bytes"] / out["seconds"] / 1e6)
                if args.no_calls:
                    continue
                g = run_json([tools["tunnel"], "client", "-addr", relays["call"], "-n",
                              str(args.calls), "-inflight", "1", "-warmup", "3"])
                emit(**base, kind="call", impl="go", round=rnd, p50_ms=g["p50_us"] / 1e3,
                     p99_ms=g["p99_us"] / 1e3)
                c = run_json([driver, "--calls", str(args.calls), "--inflight", "1", "--warmup",
                              "3", "--tool", "sandbox_list", "--args", '{"sandbox_id":"sbx-1"}',
                              "--expect", "sbx-1", "--", corvane, "stdio"], env=cenv)
                emit(**base, kind="call", impl="corvane", round=rnd, p50_ms=c["p50_us"] / 1e3,
                     p99_ms=c["p99_us"] / 1e3, init_ms=c["init_ms"])
                g = run_json([tools["tunnel"], "client", "-addr", relays["call"], "-n", "3",
                              "-inflight", "1", "-warmup", "1", "-big"])
                emit(**base, kind="big", impl="go", round=rnd, ms=g["p50_us"] / 1e3)
                c = run_json([driver, "--calls", "3", "--inflight", "1", "--warmup", "1",
                              "--tool", "sandbox_list", "--args", '{"sandbox_id":"sbx-big"}',
                              "--expect", "sbx-big", "--", corvane, "stdio"], env=cenv)
                emit(**base, kind="big", impl="corvane", round=rnd, ms=c["p50_us"] / 1e3)
                print(f"{link['name']}: round {rnd}/{args.rounds} done", file=sys.stderr)
            emit(**base, kind="rss", impl="corvane", peak_rss_kb=status_kib(ours.pid, "VmHWM"))
            for p in (peer, ours):
                procs.stop(p)
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    if args.json:
        return

    def med(link, kind, impl, key, scenario=None):
        xs = [r[key] for r in rows if r["link"] == link and r["kind"] == kind and
              r["impl"] == impl and r.get(key) is not None and
              (scenario is None or r.get("scenario") == scenario)]
        return statistics.median(xs) if xs else float("nan")

    print(f"medians of {args.rounds} rounds; forward {args.bytes >> 20} MiB per scenario")
    print(f"{'link':22} {'measure':26} {'corvane':>9} {'Go':>9}")
    for link in links:
        n = link["name"]
        for sc, _, _ in SCENARIOS:
            print(f"{n:22} {sc + ' MB/s':26} {med(n, 'forward', 'corvane', 'mb_per_s', sc):9.1f}"
                  f" {med(n, 'forward', 'go', 'mb_per_s', sc):9.1f}")
        print(f"{n:22} {'call p50 ms':26} {med(n, 'call', 'corvane', 'p50_ms'):9.1f}"
              f" {med(n, 'call', 'go', 'p50_ms'):9.1f}")
        print(f"{n:22} {'4 MiB result ms':26} {med(n, 'big', 'corvane', 'ms'):9.0f}"
              f" {med(n, 'big', 'go', 'ms'):9.0f}")
        print(f"{n:22} {'stdio to initialize ms':26} {med(n, 'call', 'corvane', 'init_ms'):9.0f}")
        print(f"{n:22} {'forward peak RSS MiB':26} "
              f"{med(n, 'rss', 'corvane', 'peak_rss_kb') / 1024:9.1f}")


if __name__ == "__main__":
    main()
