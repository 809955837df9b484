#!/usr/bin/env bash
# Builds the Debian packages dist/tillpod_<version>_amd64.deb and
# dist/tillpod_<version>_armhf.deb (for Debian 12 boards: Raspberry Pi 2 and
# later). Installs what the builds need first, unless --no-deps is given.
# The packages are built from build/ and build-armhf/, the directories that
# scripts/test.sh uses; only the two programs are compiled there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ "${1-}" != "--no-deps" ]; then
  bash scripts/install-deps.sh
fi

jobs=$(nproc)
mkdir -p dist

# package BUILD_DIR CMAKE_ARGS...: configures (keeping an existing cache),
# builds tillpod and tillpodctl, and puts the package into dist/.
package() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target tillpod tillpodctl
  rm -rf "$dir/cpack"
  (cd "$dir" && cpack -G DEB -B "$dir/cpack" >/dev/null)
  local deb
  for deb in "$dir"/cpack/*.deb; do
    cp "$deb" dist/
    echo "dist/$(basename "$deb")"
  done
}

package "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
package "$root/build-armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTILLPOD_INTEGRATION_TESTS=OFF
