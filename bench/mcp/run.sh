#!/usr/bin/env bash
# tools/call round trips over stdio: corvane's MCP layer (the sample server) beside the
# official TypeScript SDK's server with the same tool, and beside three floors (echo_floor.cpp: a
# canned answer per line, no parsing; with --json, each line parsed and its answer written with
# Boost.JSON, nothing else; with --loop, the same on one Asio event loop, as corvane's layer
# runs), measured in the same run as medians of interleaved rounds. Prints calls per second,
# p50/p99 latency, server CPU per call and peak
# RSS at 1 and 32 calls in flight, and for a slow client ("slow": one call at a time with a
# pause of PAUSE_US after each answer, a fifth of the calls), where the server falls asleep
# between calls and every call pays its wake-up and system calls.
#
#   bench/mcp/run.sh [--json] [rounds]      (BUILD_DIR, default build/bench; CALLS, default 20000;
#                                           WARMUP, default 2000; PAUSE_US, default 200)
#
# --json prints every run's JSON line (with its server and round) instead of the table;
# BENCH_PREBUILT=1 skips setup and the CMake step (bench/run does both first).
set -euo pipefail
cd "$(dirname "$0")/../.."
json=0
if [ "${1:-}" = --json ]; then json=1; shift; fi
rounds="${1:-5}"
calls="${CALLS:-20000}"
warmup="${WARMUP:-2000}"
pause="${PAUSE_US:-200}"
build="${BUILD_DIR:-build/bench}"

if [ -z "${BENCH_PREBUILT:-}" ]; then
  scripts/setup
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON >/dev/null
  cmake --build "$build" --target mcp_sample_server mcp_bench_driver mcp_echo_floor >/dev/null
fi

driver="$build/bench/mcp/mcp_bench_driver"
ours="$build/tests/mcp/mcp_sample_server"
floor="$build/bench/mcp/mcp_echo_floor"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

for round in $(seq "$rounds"); do
  for inflight in 1 32 slow; do
    for server in corvane typescript floor json loop; do
      case "$server" in
        corvane) cmd=("$ours") ;;
        typescript) cmd=(node bench/mcp/ts_server.mjs) ;;
        floor) cmd=("$floor") ;;
        json) cmd=("$floor" --json) ;;
        loop) cmd=("$floor" --loop) ;;
      esac
      if [ "$inflight" = slow ]; then
        line="$("$driver" --calls "$((calls / 5))" --pause-us "$pause" --warmup "$((warmup / 5))" \
          -- "${cmd[@]}")"
        line="${line/\"inflight\":1,/\"inflight\":\"slow\",}"
      else
        line="$("$driver" --calls "$calls" --inflight "$inflight" --warmup "$warmup" -- "${cmd[@]}")"
      fi
      echo "{\"server\":\"$server\",\"round\":$round,${line#\{}" >>"$results"
    done
  done
  echo "round $round of $rounds done" >&2
done
if [ "$json" = 1 ]; then cat "$results"; exit 0; fi

python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def med(server, inflight, key):
    return statistics.median(r[key] for r in rows if r["server"] == server and r["inflight"] == inflight)
print(f"{'server':<11} {'in flight':>9} {'calls/s':>9} {'p50 us':>8} {'p99 us':>8} {'cpu us/call':>11} {'peak RSS':>9}")
for inflight in (1, 32, "slow"):
    for server in ("corvane", "typescript", "floor", "json", "loop"):
        print(f"{server:<11} {inflight:>9} {med(server, inflight, 'calls_per_sec'):>9.0f} "
              f"{med(server, inflight, 'p50_us'):>8.1f} {med(server, inflight, 'p99_us'):>8.1f} "
              f"{med(server, inflight, 'cpu_us_per_call'):>11.2f} "
              f"{med(server, inflight, 'max_rss_kb') / 1024:>7.1f}MB")
    ratio = med("corvane", inflight, "calls_per_sec") / med("typescript", inflight, "calls_per_sec")
    mem = med("typescript", inflight, "max_rss_kb") / med("corvane", inflight, "max_rss_kb")
    cpu = med("corvane", inflight, "cpu_us_per_call") / med("floor", inflight, "cpu_us_per_call")
    cpu_json = (med("corvane", inflight, "cpu_us_per_call") /
                med("json", inflight, "cpu_us_per_call"))
    cpu_loop = (med("corvane", inflight, "cpu_us_per_call") /
                med("loop", inflight, "cpu_us_per_call"))
    print(f"{'':<11} {inflight:>9} throughput x{ratio:.1f}, memory 1/{mem:.0f}, "
          f"CPU per call x{cpu:.2f} the floor's, x{cpu_json:.2f} the JSON floor's, "
          f"x{cpu_loop:.2f} the event-loop floor's")
PY
