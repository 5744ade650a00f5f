#!/usr/bin/env bash
# Folding one code execution's event stream (one display with an 8 MiB PNG line and 10,000
# small output events), image extraction and the indented JSON of the result included:
# corvane's fold beside the same work done with Go's standard library, measured in the same
# run as medians of interleaved rounds. Prints MB/s of stream, CPU per call, and the peak RSS
# above the RSS before the first call; beside them the floor, one memcpy of the stream.
#
#   bench/codeexec/run.sh [--json] [rounds]   (BUILD_DIR, default build/bench; ITERATIONS, default 20)
#
# --json prints every run's JSON line (in order: per round, corvane then go) instead of the
# table; BENCH_PREBUILT=1 skips the CMake step (bench/run builds first).
set -euo pipefail
cd "$(dirname "$0")/../.."
json=0
if [ "${1:-}" = --json ]; then json=1; shift; fi
rounds="${1:-5}"
iterations="${ITERATIONS:-20}"
build="${BUILD_DIR:-build/bench}"

if [ -z "${BENCH_PREBUILT:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON >/dev/null
  cmake --build "$build" --target codeexec_bench >/dev/null
fi
gobin="$build/bench/codeexec/codeexec_go"
(cd bench/codeexec/go && go build -o "$OLDPWD/$gobin" .)

ours="$build/bench/codeexec/codeexec_bench"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

for round in $(seq "$rounds"); do
  for impl in corvane go; do
    if [ "$impl" = corvane ]; then "$ours" "$iterations" >>"$results"; else "$gobin" "$iterations" >>"$results"; fi
  done
  echo "round $round of $rounds done" >&2
done
if [ "$json" = 1 ]; then cat "$results"; exit 0; fi

python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def med(impl, key):
    return statistics.median(r[key] for r in rows if r["impl"] == impl)
def peak(impl):
    return statistics.median((r["max_rss_kb"] - r["base_rss_kb"]) / 1024 for r in rows if r["impl"] == impl)
print(f"stream of {rows[0]['stream_bytes'] / 1e6:.1f} MB, {rows[0]['iterations']} calls per run")
print(f"{'impl':<8} {'MB/s':>8} {'cpu ms/call':>12} {'peak RSS above base':>20}")
for impl in ("corvane", "go"):
    print(f"{impl:<8} {med(impl, 'mb_per_sec'):>8.1f} {med(impl, 'cpu_ms_per_call'):>12.2f} {peak(impl):>18.1f}MB")
floor = statistics.median(r["floor_mb_per_sec"] for r in rows if r["impl"] == "corvane")
print(f"{'memcpy floor':<8} {floor:>8.1f}")
stream_mb = rows[0]["stream_bytes"] / 2**20
print(f"peak RSS above base: corvane {peak('corvane') / stream_mb:.2f}x the stream, "
      f"go {peak('go') / stream_mb:.2f}x")
print(f"throughput x{med('corvane', 'mb_per_sec') / med('go', 'mb_per_sec'):.1f} of go, "
      f"{med('corvane', 'mb_per_sec') / floor:.2f} of the floor, "
      f"cpu 1/{med('go', 'cpu_ms_per_call') / med('corvane', 'cpu_ms_per_call'):.1f}, "
      f"memory 1/{peak('go') / max(peak('corvane'), 0.1):.1f}")
PY
