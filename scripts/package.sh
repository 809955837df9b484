#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage (debian/): for this machine
# (amd64) and across for Debian 12 armhf boards (Raspberry Pi 2 and later):
#   dist/tillpod_<version>_amd64.deb   dist/tillpod-dbgsym_<version>_amd64.deb
#   dist/tillpod_<version>_armhf.deb   dist/tillpod-dbgsym_<version>_armhf.deb
# Installs what the builds need first, unless --no-deps is given; --arch ARCH
# (amd64 or armhf) builds for that architecture only.
# The builds run in a copy of the source tree in build-deb/ (dpkg-buildpackage
# writes its results beside the tree it builds), so they leave build/ and
# build-armhf/ of scripts/test.sh alone; each compiles only the two programs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

deps=yes
arches=(amd64 armhf)
while [ $# -gt 0 ]; do
  case $1 in
    --no-deps) deps=no ;;
    --arch) arches=("$2"); shift ;;
    *) echo "usage: $0 [--no-deps] [--arch amd64|armhf]" >&2; exit 2 ;;
  esac
  shift
done
if [ $deps = yes ]; then
  bash scripts/install-deps.sh
fi

work="$root/build-deb"
rm -rf "$work"
mkdir -p "$work/tillpod" dist
# The sources, without version control, build directories, results and caches.
tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./dist' --exclude='./obj-*' --exclude='./.cache' -cf - . |
  tar -C "$work/tillpod" -xf -

# build ARCH: one binary-only build, unsigned; its packages go to dist/.
build() {
  local arch=$1 started=$SECONDS
  local log="$work/build-$arch.log"
  local options=(-b --no-sign -J"$(nproc)") build_options=${DEB_BUILD_OPTIONS-}
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    # A cross build: nothing of it runs here (and the package has no tests).
    options+=(-a "$arch" -Pcross,nocheck)
    build_options="nocheck $build_options"
  fi
  if ! (cd "$work/tillpod" && DEB_BUILD_OPTIONS=$build_options dpkg-buildpackage "${options[@]}") >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "dpkg-buildpackage for $arch failed; the whole log: $log" >&2
    return 1
  fi
  local deb
  for deb in "$work"/*_"$arch".deb; do
    cp "$deb" dist/
    echo "dist/$(basename "$deb")"
  done
  echo "# $arch: built in $((SECONDS - started)) s"
}

for arch in "${arches[@]}"; do
  build "$arch"
done
