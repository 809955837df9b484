#!/usr/bin/env bash
# Installs what is needed, builds tillpod twice (plain, and with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test: all of them in the plain
# build, the unit tests in the sanitizer build. Then each fuzz target runs for a
# short while (scripts/fuzz.sh says how to run them for hours).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTILLPOD_SANITIZE=ON -DTILLPOD_INTEGRATION_TESTS=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L unit --timeout 600)

bash scripts/fuzz.sh --seconds 40 --jobs 2
