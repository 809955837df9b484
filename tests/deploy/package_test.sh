#!/usr/bin/env bash
# Checks the Debian packages in dist/ (built by scripts/package.sh): contents,
# owners and modes, control data and dependencies, stripped programs for the
# right machine; then, for this machine's architecture, installation, upgrade
# over itself, removal and purge in a throw-away root: an overlay of this
# machine's root, in a private mount namespace, so that nothing reaches the
# real system (no systemd or udev daemon runs there, as in an image build).
# Needs root. Prints one line per check and "N passed, N failed" at the end.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dist="${1:-$root/dist}"
version=$(sed -n 's/^project(tillpod VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok - $description"
    passed=$((passed + 1))
  else
    echo "FAIL - $description"
    failed=$((failed + 1))
  fi
}

# The files of a package, as "MODE OWNER PATH" lines.
listing() {
  dpkg-deb -c "$1" | awk '{ path = $6; sub(/^\./, "", path); if (path != "/") sub(/\/$/, "", path); print $1, $2, path }' |
    sort
}

expected_listing() {
  sort <<'LIST'
drwxr-xr-x root/root /etc
drwxr-xr-x root/root /etc/tillpod
-rw-r--r-- root/root /etc/tillpod/env.example
drwxr-xr-x root/root /etc/udev
drwxr-xr-x root/root /etc/udev/rules.d
-rw-r--r-- root/root /etc/udev/rules.d/70-tillpod-local-cash-drawers.rules
drwxr-xr-x root/root /lib
drwxr-xr-x root/root /lib/systemd
drwxr-xr-x root/root /lib/systemd/system
-rw-r--r-- root/root /lib/systemd/system/tillpod-cups-queue@.service
-rw-r--r-- root/root /lib/systemd/system/tillpod.service
drwxr-xr-x root/root /lib/udev
drwxr-xr-x root/root /lib/udev/rules.d
-rw-r--r-- root/root /lib/udev/rules.d/70-tillpod-cash-drawers.rules
-rw-r--r-- root/root /lib/udev/rules.d/71-tillpod.rules
drwxr-xr-x root/root /usr
drwxr-xr-x root/root /usr/bin
-rwxr-xr-x root/root /usr/bin/tillpod
-rwxr-xr-x root/root /usr/bin/tillpodctl
drwxr-xr-x root/root /usr/libexec
drwxr-xr-x root/root /usr/libexec/tillpod
-rwxr-xr-x root/root /usr/libexec/tillpod/cups-queue
drwxr-xr-x root/root /usr/share
drwxr-xr-x root/root /usr/share/doc
drwxr-xr-x root/root /usr/share/doc/tillpod
-rw-r--r-- root/root /usr/share/doc/tillpod/README.md
LIST
}

field() { dpkg-deb -f "$1" "$2"; }
depends_on() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2"; }

check_package() {  # check_package DEB ARCH ELF_MACHINE
  local deb=$1 arch=$2 machine=$3
  local name
  name=$(basename "$deb")
  check "$name: exists" test -f "$deb"
  [ -f "$deb" ] || return
  check "$name: package tillpod $version for $arch" \
    test "$(field "$deb" Package) $(field "$deb" Version) $(field "$deb" Architecture)" = "tillpod $version $arch"
  check "$name: files, modes and owners" diff <(listing "$deb") <(expected_listing)
  local library
  for library in libc6 librabbitmq4 libhidapi-libusb0 libssl3 libsystemd0; do
    check "$name: depends on $library (from dpkg-shlibdeps)" depends_on "$deb" "$library"
  done
  local program
  # libcurl is loaded only for cloud calls, so dpkg-shlibdeps cannot see it.
  for program in adduser cups-bsd cups-client iputils-ping libcurl4; do
    check "$name: depends on $program" depends_on "$deb" "$program"
  done
  local control
  control=$(mktemp -d)
  dpkg-deb -e "$deb" "$control"
  check "$name: maintainer scripts and conffiles" \
    test "$(cd "$control" && find . -type f -printf "%f\n" | sort | tr '\n' ' ')" = "conffiles control md5sums postinst postrm prerm "
  check "$name: conffiles are the .env example and the local drawer list" \
    test "$(sort "$control/conffiles" | tr '\n' ' ')" \
    = "/etc/tillpod/env.example /etc/udev/rules.d/70-tillpod-local-cash-drawers.rules "
  check "$name: maintainer scripts are executable" test -x "$control/postinst" -a -x "$control/prerm" -a -x "$control/postrm"
  rm -rf "$control"

  local files
  files=$(mktemp -d)
  dpkg-deb -x "$deb" "$files"
  for program in tillpod tillpodctl; do
    local description
    description=$(file -b "$files/usr/bin/$program")
    check "$name: $program is a stripped $machine program" \
      sh -c 'case "$1" in *"$2"*", stripped"*) exit 0;; esac; exit 1' - "$description" "$machine"
    echo "# $name: /usr/bin/$program is $(stat -c %s "$files/usr/bin/$program") bytes"
  done
  if [ "$arch" = armhf ]; then
    # The C++ runtime is linked in (about 0.4 MiB of the program), which saves
    # more than three times that in resident memory.
    check "$name: tillpod stays under 1 MiB" test "$(stat -c %s "$files/usr/bin/tillpod")" -lt 960000
  fi
  rm -rf "$files"
}

check_package "$dist/tillpod_${version}_amd64.deb" amd64 x86-64
check_package "$dist/tillpod_${version}_armhf.deb" armhf "ARM, EABI5"

# --- Installation in a throw-away root -------------------------------------
deb="$dist/tillpod_${version}_$(dpkg --print-architecture).deb"
if [ -f "$deb" ]; then
  scratch=$(mktemp -d)
  mkdir "$scratch/layers"
  cp "$deb" "$scratch/tillpod.deb"
  cp "$root/tests/deploy/package_lifecycle.sh" "$scratch/lifecycle.sh"
  # The overlay's upper layer lives on a tmpfs of the namespace: it goes with it.
  lifecycle=$(unshare --mount --propagation private /bin/sh -ec '
    s=$0
    mount -t tmpfs tmpfs "$s/layers"
    mkdir "$s/layers/upper" "$s/layers/work" "$s/layers/root"
    mount -t overlay overlay -o lowerdir=/,upperdir="$s/layers/upper",workdir="$s/layers/work" "$s/layers/root"
    r="$s/layers/root"
    mount --rbind /dev "$r/dev"
    mount -t proc proc "$r/proc" 2>/dev/null || mount --rbind /proc "$r/proc"
    mount -t tmpfs tmpfs "$r/run"
    mount -t tmpfs tmpfs "$r/tmp"
    cp "$s/tillpod.deb" "$s/lifecycle.sh" "$r/tmp/"
    chroot "$r" /bin/bash /tmp/lifecycle.sh /tmp/tillpod.deb
  ' "$scratch" 2>&1)
  status=$?
  rm -rf "$scratch"
  printf '%s\n' "$lifecycle"
  passed=$((passed + $(printf '%s\n' "$lifecycle" | grep -c '^ok - ')))
  failed=$((failed + $(printf '%s\n' "$lifecycle" | grep -c '^FAIL - ')))
  if [ "$status" -ne 0 ]; then
    echo "FAIL - the throw-away root could not be set up or the checks ended early (status $status)"
    failed=$((failed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
