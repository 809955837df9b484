#!/usr/bin/env bash
# Installs what is needed, builds tillpod three times (plain, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and for 32-bit ARM) and runs
# every test: all of them in the plain build, the unit tests in the sanitizer
# build and, under qemu-arm, in the ARM build; then builds the Debian packages
# for both architectures (debian/), checks them and runs the armhf one on an
# emulated armhf board (scripts/board-test.sh). Last, each fuzz target
# runs for a short while (scripts/fuzz.sh says how to run them for hours).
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
# intercept_tls_get_addr=0: g++ 12's sanitizer runtime can misread a thread's
# dynamic TLS block (of libcurl, which is loaded and unloaded at run time) as an
# old glibc header, and its leak checker then crashes at exit.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L unit --timeout 600)

# 32-bit ARM (Debian armhf): unit tests only, under qemu-arm.
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTILLPOD_INTEGRATION_TESTS=OFF
cmake --build build-armhf -j"$jobs"
(cd build-armhf && ctest --output-on-failure -j"$jobs" -L unit --timeout 600)

# The packages, built by dpkg-buildpackage for amd64 and armhf (in build-deb/,
# only the two programs), and their checks (lintian, contents, hardening,
# manual pages, and a lifecycle of the amd64 package in a throw-away root).
bash scripts/package.sh --no-deps
bash tests/deploy/package_test.sh

# The armhf package of dist/ on the emulated armhf board (its image is built
# once and cached in /var/cache/tillpod-board): a till's day, scenario by scenario.
bash scripts/board-test.sh

# Each fuzz target for a short while.
bash scripts/fuzz.sh --seconds 40 --jobs 2
