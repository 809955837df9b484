#!/usr/bin/env bash
# Where a print request's time goes: the print bench with a pause before its
# rounds, `perf trace` attached meanwhile to the tillpod, the floor printer and
# the driver (four system calls: sendto, recvfrom, clone3, wait4), and each
# leg's figures per server from that trace (bench/print_legs.py). The trace
# costs every traced call some microseconds, so its legs are upper bounds.
#   bash bench/print_profile.sh [--prints N]     (default 60 rounds)
# Needs root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

prints=60
if [ "${1:-}" = "--prints" ] && [ -n "${2:-}" ]; then prints="$2"; fi

command -v perf > /dev/null || apt-get install -y -o DPkg::Lock::Timeout=900 linux-perf > /dev/null

work="$(mktemp -d /dev/shm/tillpod-print-profile.XXXXXX)"
bench_pid=""
perf_pid=""
cleanup() {
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" 2> /dev/null || true
  [ -n "$bench_pid" ] && kill "$bench_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  if [ -n "${PRINT_PROFILE_KEEP:-}" ]; then echo "trace kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

bash bench/run.sh print --prints "$prints" --pause 5 > "$work/bench.log" 2>&1 &
bench_pid=$!

# The build and the private services take a while on a fresh tree.
tillpod="" floor=""
for _ in $(seq 600); do
  tillpod="$(sed -n 's/^tillpod pid \([0-9]*\) .*/\1/p' "$work/bench.log")"
  floor="$(sed -n 's/^floor printer pid \([0-9]*\) .*/\1/p' "$work/bench.log")"
  [ -n "$tillpod" ] && [ -n "$floor" ] && break
  kill -0 "$bench_pid" 2> /dev/null || { cat "$work/bench.log"; exit 1; }
  sleep 1
done
[ -n "$tillpod" ] && [ -n "$floor" ] || { echo "the print bench did not start its servers" >&2; exit 1; }
driver="$(ps -o ppid= -p "$tillpod" | tr -d ' ')"

perf trace -e sendto,recvfrom,clone3,wait4 -p "$tillpod,$floor,$driver" -o "$work/trace" 2> "$work/perf.log" &
perf_pid=$!
wait "$bench_pid"
bench_pid=""
kill -INT "$perf_pid"
wait "$perf_pid" || true
perf_pid=""

sed -n '/^Print request of/,$p' "$work/bench.log"
echo
echo "Legs of each print request under perf trace:"
python3 bench/print_legs.py "$work/trace"
