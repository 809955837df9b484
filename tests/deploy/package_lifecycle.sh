#!/usr/bin/env bash
# Runs inside the throw-away root that package_test.sh makes: installs the
# package, upgrades it over itself, removes and purges it, and checks what
# each step leaves. One "ok - " or "FAIL - " line per check.
set -u
deb=$1
state=/var/lib/tillpod

check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok - $description"; else echo "FAIL - $description"; fi
}
owner_mode() { stat -c '%U:%G %a' "$1"; }
quietly() { "$@" >/tmp/step.log 2>&1 || { cat /tmp/step.log; return 1; }; }

# Nothing may start a service here (as in any chroot): systemd is not running.
check "no systemd runs in the throw-away root" test ! -d /run/systemd/system

check "install" quietly dpkg -i "$deb"
check "a system user tillpod with its home in $state and no login" \
  test "$(getent passwd tillpod | cut -d: -f6,7)" = "$state:/usr/sbin/nologin"
check "tillpod is a system user (uid below 1000)" test "$(id -u tillpod)" -lt 1000
check "$state belongs to tillpod, mode 0750" test "$(owner_mode "$state")" = "tillpod:tillpod 750"
check ".env is the commented example, readable by the service's group only" \
  test "$(owner_mode "$state/.env")" = "root:tillpod 640"
check ".env holds the example's text" cmp "$state/.env" /etc/tillpod/env.example
check "the service is enabled" test -L /etc/systemd/system/multi-user.target.wants/tillpod.service
check "systemd-analyze verify accepts tillpod.service" \
  quietly systemd-analyze verify --man=no /lib/systemd/system/tillpod.service
check "systemd-analyze verify accepts the CUPS queue unit" \
  quietly systemd-analyze verify --man=no /lib/systemd/system/tillpod-cups-queue@.service
check "tillpodctl runs and knows its usage" sh -c 'tillpodctl --help | grep -q "^Usage: tillpodctl"'
check "tillpod runs and knows its usage" sh -c 'tillpod -h 2>&1 | grep -q "Usage"'

# The administrator's settings and the service's state, then an upgrade.
printf 'TILLPOD_CORE_API_URL=https://cloud.example/api\n# the operator was here\n' >"$state/.env"
printf 'TILLPOD_TILLPOD_ID=12\n' >"$state/tillpod.conf"
chown tillpod:tillpod "$state/tillpod.conf"
echo 'ATTRS{idVendor}=="1a2b", ATTRS{idProduct}=="0001", ENV{TILLPOD_CASH_DRAWER}="1"' \
  >>/etc/udev/rules.d/70-tillpod-local-cash-drawers.rules
cp /etc/udev/rules.d/70-tillpod-local-cash-drawers.rules /tmp/drawers.before
check "upgrade over itself" quietly dpkg -i "$deb"
check "the upgrade keeps the edited .env" grep -q 'the operator was here' "$state/.env"
check "the upgrade keeps tillpod.conf" test "$(cat "$state/tillpod.conf")" = "TILLPOD_TILLPOD_ID=12"
check "the upgrade keeps the administrator's drawer list" \
  cmp /etc/udev/rules.d/70-tillpod-local-cash-drawers.rules /tmp/drawers.before

check "remove" quietly dpkg -r tillpod
check "removal takes the programs" test ! -e /usr/bin/tillpod -a ! -e /usr/bin/tillpodctl
check "removal takes the unit and the rules" \
  test ! -e /lib/systemd/system/tillpod.service -a ! -e /lib/udev/rules.d/71-tillpod.rules
check "removal keeps .env and the state" test -f "$state/.env" -a -f "$state/tillpod.conf"
check "removal keeps the configuration files" test -f /etc/tillpod/env.example

check "purge" quietly dpkg -P tillpod
check "purge removes the state" test ! -e "$state"
check "purge removes the configuration files" \
  test ! -e /etc/tillpod -a ! -e /etc/udev/rules.d/70-tillpod-local-cash-drawers.rules
check "purge forgets the service's enablement" test ! -e /etc/systemd/system/multi-user.target.wants/tillpod.service
check "dpkg no longer knows the package" sh -c '! dpkg -s tillpod'

# An .env made before the first installation is the administrator's: kept.
mkdir -p "$state"
printf 'TILLPOD_CORE_API_URL=https://preset.example\n' >"$state/.env"
check "install over a prepared .env" quietly dpkg -i "$deb"
check "the prepared .env is not replaced" grep -q preset.example "$state/.env"
check "purge after that" quietly dpkg -P tillpod
