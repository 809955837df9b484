#!/usr/bin/env bash
# Builds what the benchmarks need and runs them; they print tables and assert
# nothing (README, "Performance").
#   bash bench/run.sh            the table: the floor, pika and the tillpod in
#                                interleaved rounds, then the tillpod's six-queue
#                                footprint, a print request against bare lpr and
#                                the first reply after a broker restart
#   bash bench/run.sh footprint  the six-queue tillpod's memory in each logging
#                                mode (also part of the table)
#   bash bench/run.sh print      a print request through the broker against
#                                bare lpr in 200 interleaved pairs, with their
#                                spread (`--prints N`; `--pause S` before the
#                                pairs, to attach a profiler to the tillpod)
#   bash bench/run.sh fleet      200 tillpods against one broker, which then
#                                restarts under them (graceful stop, kill -9)
#   bash bench/run.sh cluster    200 tillpods through haproxy on three
#                                clustered nodes, one of which is lost and
#                                comes back (classic, then mirrored queues)
# Further arguments go to the driver, e.g. `--rounds 3`, `--tillpods 50`;
# `--tillpod PATH` measures another build of the program in any mode.
# Needs root (private broker, print scheduler, network namespace).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mode="${1:-table}"
[ $# -gt 0 ] && shift
build="${BENCH_BUILD_DIR:-build}"

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)" --target tillpod bench_driver bench_floor_server > /dev/null


# A broker node keeps one descriptor per connection: 6,000 for 1,000 tillpods.
ulimit -Hn 65536 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"

# Brokers, spoolers, the servers' logs: in memory, away from the disk that
# other work on the machine shares.
export TMPDIR="${TMPDIR_BENCH:-/dev/shm}"

cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "machine: $(nproc) cores ($cpu), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -sr)"
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
# A network namespace of its own: everything talks over a private loopback,
# and the device event of the footprint bench reaches nobody else.
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bench \
  "$build/bench/bench_driver" "$mode" "$@"
