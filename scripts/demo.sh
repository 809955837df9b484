#!/usr/bin/env bash
# The demo: builds tillpod and runs it against the cloud simulator in a
# temporary working directory. Everything it starts is stopped and the directory
# removed when it ends, also on Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

step() { printf '\n==> %s\n' "$*"; }

# Debian packages: only when one is missing (installing needs root).
missing=""
while read -r package; do
  case "$package" in ''|'#'*) continue ;; esac
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $package"
done <scripts/debian-packages.txt
if [ -n "$missing" ]; then
  step "Installing Debian packages:$missing"
  bash scripts/install-deps.sh
fi

step "Building tillpod"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tillpod

workdir="$(mktemp -d "${TMPDIR:-/tmp}/tillpod-demo.XXXXXX")"
simulator_pid=""
cleanup() {
  if [ -n "$simulator_pid" ]; then
    kill "$simulator_pid" 2>/dev/null || true
    wait "$simulator_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Starting the cloud simulator (it attaches every tillpod 5 s after registration)"
mkfifo "$workdir/simulator.ready"
/usr/bin/python3 tools/cloud_simulator/cloud_simulator.py --port 0 --auto-attach-after 5 \
  --connection-string 'amqp://demo:demo-password@127.0.0.1:5672/%2f' \
  >"$workdir/simulator.ready" 2> >(sed -u 's/^/    | /' >&2) &
simulator_pid=$!
read -r -t 20 ready <"$workdir/simulator.ready"
api_url="${ready#listening on }"
echo "cloud API at $api_url"

cat >"$workdir/.env" <<ENV
TILLPOD_CORE_API_URL=$api_url
TILLPOD_REACHABILITY_HOST=127.0.0.1
NO_PROXY=127.0.0.1,localhost
ENV
echo "working directory $workdir, with this .env:"
sed 's/^/    /' "$workdir/.env"

step "Running tillpod -v there"
status=0
(cd "$workdir" && "$root/build/tillpod" -v) || status=$?
echo "tillpod ended with status $status"
echo "tillpod.conf as it left it:"
sed -e 's/^\(TILLPOD_TOKEN=\).\+/\1(hidden)/' -e 's/^/    /' "$workdir/tillpod.conf"
cat <<'NOTE'
tillpod registered itself and stored its identity. It prints the activation code
and waits for the attachment only once it knows a receipt printer, and printers
are announced by device events, which this build does not handle yet; so it
stops here, "awaiting attachment".

NOTE
step "Requests the simulator received"
/usr/bin/python3 - "${api_url%/api}" <<'PY'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for r in json.load(opener.open(sys.argv[1] + "/operator/requests", timeout=10)):
    auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
    print("    %s %s %s%s" % (r["method"], r["path"], r["body"], "  (Authorization: Bearer ...)" if auth else ""))
PY
