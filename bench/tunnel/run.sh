#!/usr/bin/env bash
# Small JSON POSTs through one tunnel session, a fresh stream per request, at 1 and 32 in
# flight: corvane's RoundTripper beside a Go client using the reference yamux library and
# net/http over its streams, both against the same Go server, in the same run, as medians of
# interleaved rounds. Prints requests per second, p50/p99 latency and client CPU per request.
#
#   bench/tunnel/run.sh [--json] [rounds]   (BUILD_DIR, default build/bench; REQUESTS, default 20000)
#
# --json prints every run's JSON line (in order: per round, per in-flight, corvane then go)
# instead of the table; BENCH_PREBUILT=1 skips the CMake step (bench/run builds first).
set -euo pipefail
cd "$(dirname "$0")/../.."
json=0
if [ "${1:-}" = --json ]; then json=1; shift; fi
rounds="${1:-5}"
requests="${REQUESTS:-20000}"
build="${BUILD_DIR:-build/bench}"

if [ -z "${BENCH_PREBUILT:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON >/dev/null
  cmake --build "$build" --target tunnel_request_bench >/dev/null
fi
gobin="$PWD/$build/bench/tunnel/tunnel-bench"
(cd bench/tunnel/go && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= \
  GOCACHE="${GOCACHE:-$OLDPWD/$build/bench/tunnel/gocache}" go build -o "$gobin" .)
ours="$build/bench/tunnel/tunnel_request_bench"

results="$(mktemp)"
serverout="$(mktemp)"
"$gobin" serve >"$serverout" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$results" "$serverout"' EXIT
for _ in $(seq 100); do grep -q LISTEN "$serverout" && break; sleep 0.05; done
addr="$(awk '/LISTEN/ {print $2}' "$serverout")"

for round in $(seq "$rounds"); do
  for inflight in 1 32; do
    "$ours" "http://$addr" "$requests" "$inflight" >>"$results"
    "$gobin" client -addr "$addr" -n "$requests" -inflight "$inflight" >>"$results"
  done
  echo "round $round of $rounds done" >&2
done
if [ "$json" = 1 ]; then cat "$results"; exit 0; fi

python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def med(impl, inflight, key):
    return statistics.median(r[key] for r in rows if r["impl"] == impl and r["inflight"] == inflight)
print(f"{rows[0]['requests']} small JSON POSTs per run, one stream each, medians of rounds")
print(f"{'impl':<8} {'in flight':>9} {'req/s':>9} {'p50 us':>8} {'p99 us':>8} {'cpu us/req':>11}")
for inflight in (1, 32):
    for impl in ("corvane", "go"):
        print(f"{impl:<8} {inflight:>9} {med(impl, inflight, 'rps'):>9.0f} "
              f"{med(impl, inflight, 'p50_us'):>8.0f} {med(impl, inflight, 'p99_us'):>8.0f} "
              f"{med(impl, inflight, 'cpu_us_per_req'):>11.1f}")
    print(f"  at {inflight} in flight: req/s x{med('corvane', inflight, 'rps') / med('go', inflight, 'rps'):.2f}, "
          f"cpu per request x{med('corvane', inflight, 'cpu_us_per_req') / med('go', inflight, 'cpu_us_per_req'):.2f}")
PY
