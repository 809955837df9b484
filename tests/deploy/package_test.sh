#!/usr/bin/env bash
# Checks the Debian packages in dist/ (built by scripts/package.sh) for both
# architectures: lintian's verdict, contents, owners and modes, control data
# and dependencies, hardened and stripped programs for the right machine with
# their debug symbols in the -dbgsym package, and manual pages that render
# without warnings. Then, for this machine's architecture, installation,
# upgrade from a previous version, a failed removal, removal and purge in a
# throw-away root: an overlay of this machine's root, in a private mount
# namespace, so that nothing reaches the real system (package_lifecycle.sh).
# Needs root. Prints one line per check (with the output of a failed one) and
# "N passed, N failed" at the end.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dist="${1:-$root/dist}"
version=$(sed -n 's/^project(tillpod VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@" >"$scratch/check.log" 2>&1; then
    echo "ok - $description"
    passed=$((passed + 1))
  else
    echo "FAIL - $description"
    sed 's/^/#   /' "$scratch/check.log"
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
drwxr-xr-x root/root /
drwxr-xr-x root/root /etc
drwxr-xr-x root/root /etc/tillpod
-rw-r--r-- root/root /etc/tillpod/env.example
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
drwxr-xr-x root/root /usr/lib
drwxr-xr-x root/root /usr/lib/sysusers.d
-rw-r--r-- root/root /usr/lib/sysusers.d/tillpod.conf
drwxr-xr-x root/root /usr/libexec
drwxr-xr-x root/root /usr/libexec/tillpod
-rwxr-xr-x root/root /usr/libexec/tillpod/cups-queue
drwxr-xr-x root/root /usr/share
drwxr-xr-x root/root /usr/share/doc
drwxr-xr-x root/root /usr/share/doc/tillpod
-rw-r--r-- root/root /usr/share/doc/tillpod/README.md
-rw-r--r-- root/root /usr/share/doc/tillpod/changelog.gz
-rw-r--r-- root/root /usr/share/doc/tillpod/copyright
drwxr-xr-x root/root /usr/share/man
drwxr-xr-x root/root /usr/share/man/man1
-rw-r--r-- root/root /usr/share/man/man1/tillpodctl.1.gz
drwxr-xr-x root/root /usr/share/man/man8
-rw-r--r-- root/root /usr/share/man/man8/tillpod.8.gz
LIST
}

field() { dpkg-deb -f "$1" "$2"; }
depends_on() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ (.*//' | grep -qx "$2"; }
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: *//p'; }

# man_page PAGE.gz SECTION...: renders at 80 columns without a warning and has
# these sections.
man_page() {
  local page=$1 section warnings
  shift
  warnings=$({ zcat "$page" | MANWIDTH=80 man --warnings -l - >"$scratch/page.txt"; } 2>&1) || return 1
  [ -z "$warnings" ] || { printf '%s\n' "$warnings"; return 1; }
  for section in "$@"; do
    grep -qx "$section" "$scratch/page.txt" || { echo "no section $section"; return 1; }
  done
}

# Every Documentation=file: of the units names a file of the package.
documentation_shipped() {
  local files=$1 path
  for path in $(sed -n 's/^Documentation=file://p' "$files"/lib/systemd/system/*.service); do
    test -f "$files$path" || { echo "missing $path"; return 1; }
  done
}

check_package() {  # check_package DEB ARCH ELF_MACHINE
  local deb=$1 arch=$2 machine=$3
  local name dbgsym
  name=$(basename "$deb")
  dbgsym="$(dirname "$deb")/tillpod-dbgsym_${version}_$arch.deb"
  check "$name: exists" test -f "$deb"
  [ -f "$deb" ] || return
  check "$name: package tillpod $version for $arch" \
    test "$(field "$deb" Package) $(field "$deb" Version) $(field "$deb" Architecture)" = "tillpod $version $arch"
  check "$name: lintian finds no error and no warning" lintian --fail-on error,warning "$deb"
  check "$name: files, modes and owners" diff <(listing "$deb") <(expected_listing)
  local library
  for library in libc6 librabbitmq4 libhidapi-libusb0 libssl3; do
    check "$name: depends on $library (from dpkg-shlibdeps)" depends_on "$deb" "$library"
  done
  local program
  # libcurl is loaded only for cloud calls, so dpkg-shlibdeps cannot see it.
  for program in cups-bsd cups-client iputils-ping libcurl4; do
    check "$name: depends on $program" depends_on "$deb" "$program"
  done
  check "$name: depends on systemd-sysusers (for the system user)" \
    depends_on "$deb" "systemd | systemd-standalone-sysusers | systemd-sysusers"
  local control
  control="$scratch/control-$arch"
  dpkg-deb -e "$deb" "$control"
  check "$name: maintainer scripts and conffiles" \
    test "$(cd "$control" && find . -type f -printf "%f\n" | sort | tr '\n' ' ')" = "conffiles control md5sums postinst postrm prerm "
  check "$name: the only conffile is the example of .env" test "$(cat "$control/conffiles")" = /etc/tillpod/env.example

  local files="$scratch/files-$arch" debug="$scratch/debug-$arch"
  dpkg-deb -x "$deb" "$files"
  for program in tillpod tillpodctl; do
    local binary="$files/usr/bin/$program"
    check "$name: $program is a stripped $machine program" \
      sh -c 'case "$(file -b "$1")" in *"$2"*", stripped"*) exit 0;; esac; exit 1' - "$binary" "$machine"
    # PIE, stack protector, fortified functions, full RELRO, immediate
    # binding: dpkg-buildflags' hardening. (Control-flow protection is not
    # among Debian 12's defaults; the stack-clash probe reads x86 code only.)
    check "$name: $program is hardened (hardening-check)" hardening-check --nocfprotection "$binary"
    echo "# $name: /usr/bin/$program is $(stat -c %s "$binary") bytes"
  done
  if [ "$arch" = armhf ]; then
    # The C++ runtime is linked in (about 0.4 MiB of the program), which saves
    # more than three times that in resident memory.
    check "$name: tillpod stays within 1 MiB" test "$(stat -c %s "$files/usr/bin/tillpod")" -le 1048576
  fi
  check "$name: tillpod(8) renders without warnings and has its sections" \
    man_page "$files/usr/share/man/man8/tillpod.8.gz" NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT \
    "EXIT STATUS" SIGNALS EXAMPLES "SEE ALSO"
  check "$name: tillpodctl(1) renders without warnings and has its sections" \
    man_page "$files/usr/share/man/man1/tillpodctl.1.gz" NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT \
    "EXIT STATUS" SIGNALS EXAMPLES "SEE ALSO"
  check "$name: the documentation that the units name is in the package" documentation_shipped "$files"

  check "$(basename "$dbgsym"): exists" test -f "$dbgsym"
  [ -f "$dbgsym" ] || return
  check "$(basename "$dbgsym"): lintian finds no error and no warning" lintian --fail-on error,warning "$dbgsym"
  dpkg-deb -x "$dbgsym" "$debug"
  for program in tillpod tillpodctl; do
    local id
    id=$(build_id "$files/usr/bin/$program")
    check "$(basename "$dbgsym"): debug symbols of $program (build id ${id:-none})" \
      test -n "$id" -a -f "$debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done
}

check "debian/changelog is at the program's version $version" \
  test "$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)" = "$version"
check_package "$dist/tillpod_${version}_amd64.deb" amd64 x86-64
check_package "$dist/tillpod_${version}_armhf.deb" armhf "ARM, EABI5"

# The same package as a previous version, as packages before this one were
# made: they also shipped the administrator's drawer list in /etc/udev/rules.d.
make_previous() {  # make_previous DEB OUTPUT
  local tree="$scratch/previous"
  dpkg-deb -R "$1" "$tree" &&
    sed -i "s/^Version: .*/Version: ${version}~previous/" "$tree/DEBIAN/control" &&
    mkdir -p "$tree/etc/udev/rules.d" &&
    printf "# The administrator's cash drawer models.\n" >"$tree/etc/udev/rules.d/70-tillpod-local-cash-drawers.rules" &&
    echo /etc/udev/rules.d/70-tillpod-local-cash-drawers.rules >>"$tree/DEBIAN/conffiles" &&
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum) >"$tree/DEBIAN/md5sums" &&
    dpkg-deb --root-owner-group -b "$tree" "$2" >/dev/null
}

# --- Installation in a throw-away root -------------------------------------
deb="$dist/tillpod_${version}_$(dpkg --print-architecture).deb"
if [ -f "$deb" ]; then
  mkdir "$scratch/layers"
  cp "$deb" "$scratch/tillpod.deb"
  check "a previous version to upgrade from" make_previous "$deb" "$scratch/previous.deb"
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
    cp "$s/tillpod.deb" "$s/previous.deb" "$s/lifecycle.sh" "$r/tmp/"
    chroot "$r" /bin/bash /tmp/lifecycle.sh /tmp/tillpod.deb /tmp/previous.deb
  ' "$scratch" 2>&1)
  status=$?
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
