#!/usr/bin/env bash
# Runs inside the throw-away root that package_test.sh makes, with the package
# (tillpod.deb) and the same package as a previous version (previous.deb, which
# also ships the administrator's drawer list in /etc/udev/rules.d, as the
# packages made with CPack did). One "ok - " or "FAIL - " line per check.
#
# First as in an image build (no service manager runs): installation, what it
# leaves, an .env made beforehand, purge. Then with a service manager: a
# stand-in for systemctl that records what the maintainer scripts ask of the
# manager and keeps each unit's active state; the scripts, deb-systemd-helper
# and deb-systemd-invoke are the real ones, and the unit-file verbs (enable,
# preset, is-enabled) go to the real systemctl, which does them offline here.
set -u
deb=$1
previous=$2
state=/var/lib/tillpod
manager=/run/fake-systemd

check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok - $description"; else echo "FAIL - $description"; fi
}
owner_mode() { stat -c '%U:%G %a' "$1"; }
quietly() { "$@" >/tmp/step.log 2>&1 || { cat /tmp/step.log; return 1; }; }
enabled() { test -L /etc/systemd/system/multi-user.target.wants/tillpod.service; }
active() { test -e "$manager/active/tillpod.service"; }
# The manager's calls since the last mark, one "VERB UNIT" per line.
mark() { wc -l <"$manager/log" >"$manager/mark"; }
calls() { tail -n +"$(($(cat "$manager/mark") + 1))" "$manager/log" | grep -v '^daemon-reload' | tr '\n' ';'; }

# --- The service manager's stand-in -----------------------------------------
mkdir -p "$manager/active"
: >"$manager/log"
mark
mv /usr/bin/systemctl "$manager/systemctl.real"
cat >/usr/bin/systemctl <<'STANDIN'
#!/bin/bash
manager=/run/fake-systemd
words=()
for argument in "$@"; do
  case $argument in -*) ;; *) words+=("$argument") ;; esac
done
verb=${words[0]-}
units=("${words[@]:1}")
case $verb in
  daemon-reload) echo daemon-reload >>"$manager/log" ;;
  start | restart | stop | try-restart)
    for unit in "${units[@]}"; do
      if [ "$verb" = try-restart ]; then
        [ -e "$manager/active/$unit" ] || continue
        verb=restart
      fi
      echo "$verb $unit" >>"$manager/log"
      if [ "$verb" = stop ]; then rm -f "$manager/active/$unit"; else touch "$manager/active/$unit"; fi
    done ;;
  is-active)
    for unit in "${units[@]}"; do [ -e "$manager/active/$unit" ] || exit 3; done ;;
  # The unit files' own verbs, offline (they would ask the manager otherwise).
  *) exec "$manager/systemctl.real" --root=/ "$@" ;;
esac
STANDIN
chmod 0755 /usr/bin/systemctl
# A board has no policy-rc.d that forbids starting services.
rm -f /usr/sbin/policy-rc.d

# --- Without a service manager, as in an image build -------------------------
check "no service manager runs yet" test ! -d /run/systemd/system
check "install" quietly dpkg -i "$deb"
check "a system user tillpod with its home in $state and no login" \
  test "$(getent passwd tillpod | cut -d: -f6,7)" = "$state:/usr/sbin/nologin"
check "tillpod is a system user (uid below 1000) with its own group" \
  test "$(id -u tillpod)" -lt 1000 -a "$(id -gn tillpod)" = tillpod
check "$state belongs to tillpod, mode 0750" test "$(owner_mode "$state")" = "tillpod:tillpod 750"
check ".env is the commented example, readable by the service's group only" \
  test "$(owner_mode "$state/.env")" = "root:tillpod 640"
check ".env holds the example's text" cmp "$state/.env" /etc/tillpod/env.example
check "the service is enabled" enabled
check "nothing asked a service manager to start or stop anything" test -z "$(calls)"
check "systemd-analyze verify accepts tillpod.service" \
  quietly systemd-analyze verify --man=no /lib/systemd/system/tillpod.service
check "systemd-analyze verify accepts the CUPS queue unit" \
  quietly systemd-analyze verify --man=no /lib/systemd/system/tillpod-cups-queue@.service
check "tillpodctl runs and knows its usage" sh -c 'tillpodctl --help | grep -q "^Usage: tillpodctl"'
check "tillpod runs and knows its usage" sh -c 'tillpod -h 2>&1 | grep -q "Usage"'
# The administrator's own drawer list is no file of the package.
drawers=/etc/udev/rules.d/70-tillpod-local-cash-drawers.rules
echo 'ATTRS{idVendor}=="1a2b", ATTRS{idProduct}=="0001", ENV{TILLPOD_CASH_DRAWER}="1"' >"$drawers"
check "purge" quietly dpkg -P tillpod
check "purge removes the state" test ! -e "$state"
check "purge leaves the administrator's own drawer list" test -f "$drawers"
rm "$drawers"

# An .env made before the first installation is the administrator's: kept.
mkdir -p "$state"
printf 'TILLPOD_CORE_API_URL=https://preset.example\n' >"$state/.env"
check "install over a prepared .env" quietly dpkg -i "$deb"
check "the prepared .env is not replaced" grep -q preset.example "$state/.env"
check "purge after that" quietly dpkg -P tillpod

# --- With a service manager ------------------------------------------------
mkdir -p /run/systemd/system
mark
check "install the previous version" quietly dpkg -i "$previous"
check "the installation starts the service" test "$(calls)" = "start tillpod.service;"
check "the service runs" active

# The operator's settings and the service's state. The cloud's URL may come
# from the unit's environment as well as from .env: whatever .env holds, an
# upgrade restarts a running service.
printf '# the operator was here\n' >>"$state/.env"
cp "$state/.env" /tmp/env.before
printf 'TILLPOD_TILLPOD_ID=12\n' >"$state/tillpod.conf"
chown tillpod:tillpod "$state/tillpod.conf"
echo 'ATTRS{idVendor}=="1a2b", ATTRS{idProduct}=="0001", ENV{TILLPOD_CASH_DRAWER}="1"' >>"$drawers"
cp "$drawers" /tmp/drawers.before

mark
check "upgrade from the previous version" quietly dpkg -i "$deb"
check "the upgrade restarts the running service (and nothing else)" test "$(calls)" = "restart tillpod.service;"
check "the service runs after the upgrade" active
check "the upgrade keeps .env" cmp "$state/.env" /tmp/env.before
check "the upgrade keeps tillpod.conf" test "$(cat "$state/tillpod.conf")" = "TILLPOD_TILLPOD_ID=12"
check "the upgrade keeps the administrator's drawer list where udev reads it" cmp "$drawers" /tmp/drawers.before
check "dpkg keeps the drawer list as an obsolete conffile of the package" \
  sh -c "dpkg-query -W -f '\${Conffiles}' tillpod | grep -q '^ $drawers [0-9a-f]* obsolete$'"

# An administrator's disable and stop outlast an upgrade.
quietly systemctl disable tillpod.service
quietly systemctl stop tillpod.service
mark
check "reinstall over a disabled, stopped service" quietly dpkg -i "$deb"
check "the reinstallation starts nothing" test -z "$(calls)"
check "the service stays disabled" sh -c '! test -L /etc/systemd/system/multi-user.target.wants/tillpod.service'
quietly systemctl enable tillpod.service
quietly systemctl start tillpod.service

# A removal that fails after the service was stopped: dpkg unwinds it with
# "postinst abort-remove", which must leave the service running again.
prerm=/var/lib/dpkg/info/tillpod.prerm
cp "$prerm" /tmp/prerm.saved
echo 'exit 1' >>"$prerm"
mark
check "a removal whose pre-removal script fails is refused" sh -c '! dpkg -r tillpod'
check "the failed removal stops the service and starts it again" \
  test "$(calls)" = "stop tillpod.service;start tillpod.service;"
check "the service runs after the failed removal" active
check "the package is still installed and configured" \
  test "$(dpkg-query -W -f '${db:Status-Status}' tillpod)" = installed
cp /tmp/prerm.saved "$prerm"

mark
check "remove" quietly dpkg -r tillpod
check "removal stops the service" test "$(calls)" = "stop tillpod.service;"
check "the service no longer runs" sh -c '! test -e /run/fake-systemd/active/tillpod.service'
check "removal takes the programs" test ! -e /usr/bin/tillpod -a ! -e /usr/bin/tillpodctl
check "removal takes the unit and the rules" \
  test ! -e /lib/systemd/system/tillpod.service -a ! -e /lib/udev/rules.d/71-tillpod.rules
check "removal keeps .env and the state" test -f "$state/.env" -a -f "$state/tillpod.conf"
check "removal keeps the configuration files" test -f /etc/tillpod/env.example -a -f "$drawers"

mark
check "purge" quietly dpkg -P tillpod
check "purge asks the manager for nothing" test -z "$(calls)"
check "purge removes the state" test ! -e "$state"
check "purge removes the configuration files" test ! -e /etc/tillpod
check "purge removes the drawer list that the previous version shipped" test ! -e "$drawers"
check "purge forgets the service's enablement" \
  sh -c '! test -L /etc/systemd/system/multi-user.target.wants/tillpod.service'
check "dpkg no longer knows the package" sh -c '! dpkg -s tillpod'
