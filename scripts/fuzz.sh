#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each in turn.
#
#   bash scripts/fuzz.sh [--seconds N] [--runs N] [--jobs N] [--nice] [TARGET...]
#
# --seconds N  fuzz each target for N seconds (default 20)
# --runs N     fuzz each target for N executions instead (with --seconds as
#              well: whichever limit comes first)
# --jobs N     fuzz N targets at a time (default 1)
# --nice       run at the lowest CPU priority (for long runs on a shared machine)
# TARGET       names without the _fuzzer suffix (default: all)
#
# Each target grows its corpus in build-fuzz/corpus/<target> (kept between runs;
# the seeds in fuzz/seeds/<target> are read too) and saves any input that made
# it fail in build-fuzz/artifacts/<target>/. The status is 1 when any target
# failed. A summary line per target gives its executions and time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds=""
runs=""
jobs=1
nice_prefix=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --nice) nice_prefix=(nice -n 19); shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all=(dotenv_line dotenv_file uevent_message uevent_filter cloud_answer broker_uri command_line api_url)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

dictionary_of() {
  case "$1" in
    dotenv_*) echo dotenv ;;
    uevent_*) echo uevent ;;
    broker_uri|api_url) echo url ;;
    *) echo "$1" ;;
  esac
}

# clang 16's sanitizer runtime can misread a dynamic TLS block (of libcurl,
# loaded and unloaded at run time) as an old glibc header; its leak checker
# then crashes at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_tls_get_addr=0"

cc=clang-16
cxx=clang++-16
command -v "$cxx" >/dev/null || { echo "fuzzing needs $cxx (Debian packages clang-16, libclang-rt-16-dev)" >&2; exit 1; }
cmake -S . -B build-fuzz -DTILLPOD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"${nice_prefix[@]}" cmake --build build-fuzz -j"$(nproc)"

# Fuzzes one target; its summary line goes to build-fuzz/logs/<target>.summary.
fuzz_one() {
  local target=$1
  local binary="build-fuzz/fuzz/${target}_fuzzer"
  local corpus="build-fuzz/corpus/$target"
  local artifacts="build-fuzz/artifacts/$target/"
  local log="build-fuzz/logs/$target.log"
  local summary="build-fuzz/logs/$target.summary"
  mkdir -p "$corpus" "$artifacts"
  local limit=()
  local amount=()
  if [ -n "$runs" ]; then
    limit+=(-runs="$runs")
    amount+=("$runs runs")
  fi
  if [ -n "$seconds" ] || [ -z "$runs" ]; then
    limit+=(-max_total_time="${seconds:-20}")
    amount+=("${seconds:-20} s")
  fi
  echo "==> fuzzing $target (${amount[*]}); log in $log"
  local status=0
  # Inputs up to 8 KiB: every parser's whole input fits (a udev message is
  # 8 KiB at most); -timeout catches an input that hangs a parser.
  "${nice_prefix[@]}" "$binary" "${limit[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/dicts/$(dictionary_of "$target").dict" -artifact_prefix="$artifacts" \
    -print_final_stats=1 "$corpus" "fuzz/seeds/$target" >"$log" 2>&1 || status=$?
  local executions elapsed
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  if [ "$status" = 0 ]; then
    printf '%-16s %12s executions in %6s s, no failure\n' "$target" "${executions:-?}" "${elapsed:-?}" >"$summary"
  else
    printf '%-16s FAILED (status %s) after %s executions; inputs in %s\n' "$target" "$status" \
      "${executions:-?}" "$artifacts" >"$summary"
    grep -E 'ERROR|property broken|SUMMARY' "$log" | head -n 5 >&2 || true
  fi
}

mkdir -p build-fuzz/logs
for target in "${targets[@]}"; do
  [ -x "build-fuzz/fuzz/${target}_fuzzer" ] || { echo "no fuzz target $target" >&2; exit 2; }
  rm -f "build-fuzz/logs/$target.summary"
done
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait || true

echo
failed=0
for target in "${targets[@]}"; do
  cat "build-fuzz/logs/$target.summary" 2>/dev/null || echo "$target: no summary"
  grep -q 'no failure' "build-fuzz/logs/$target.summary" 2>/dev/null || failed=1
done
exit "$failed"
