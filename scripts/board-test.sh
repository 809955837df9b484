#!/usr/bin/env bash
# The packaged tillpod on an emulated armhf board (qemu-system-arm, Debian 12
# armhf with systemd, udev and CUPS, a USB cash drawer and a USB receipt
# printer as gadgets on dummy_hcd), through a till's day: tests/board/.
# Needs root. The board's image is built once and kept in
# /var/cache/tillpod-board/<key>, the key being a hash of all that goes into it;
# the armhf package is taken from dist/ (built when it is missing). Prints one
# line per scenario; the status is non-zero when one failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=../tests/board/image-recipe.sh
source tests/board/image-recipe.sh

cache=${TILLPOD_BOARD_CACHE:-/var/cache/tillpod-board}
kernel=$(board_kernel_package)
[ -n "$kernel" ] || { echo "no armhf kernel package: is armhf an architecture of apt here?" >&2; exit 1; }
key=$(
  {
    echo "$board_suite $board_mirror ${board_packages[*]}"
    echo "$kernel $(board_package_version "$kernel:armhf") busybox-static $(board_package_version busybox-static:armhf)"
    cat tests/board/image-recipe.sh tests/board/build-image.sh
    find tests/board/guest -type f ! -name "*.pyc" -print0 | sort -z | xargs -0 cat
  } | sha256sum | cut -c1-16
)
image=$cache/$key
mkdir -p "$cache"
if [ ! -f "$image/rootfs.img" ]; then
  echo "# building the board's image in $image (about 5 minutes)"
  started=$SECONDS
  bash tests/board/build-image.sh "$image"
  echo "# image build: $((SECONDS - started)) s"
  # Only the current image is kept.
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
else
  echo "# the board's image: $image (cached)"
fi

version=$(dpkg-parsechangelog -S Version)
deb=dist/tillpod_${version}_armhf.deb
if [ ! -f "$deb" ]; then
  echo "# building $deb"
  bash scripts/package.sh --no-deps --arch armhf
fi

work=$(mktemp -d /tmp/tillpod-board.XXXXXX)
driver=
cleanup() {
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    for _ in $(seq 60); do kill -0 "$driver" 2>/dev/null || break; sleep 1; done
    kill -KILL "$driver" 2>/dev/null || true
  fi
  if [ "${status:-1}" = 0 ]; then rm -rf "$work"; else echo "# the board's console logs and the peers' logs: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

status=0
/usr/bin/python3 tests/board/board_test.py --root "$root" --image "$image" --deb "$deb" --work "$work" \
  --broker-port "${TILLPOD_BOARD_BROKER_PORT:-5791}" &
driver=$!
wait "$driver" || status=$?
driver=
exit "$status"
