#!/usr/bin/env bash
# The demo: builds tillpod and runs the whole system on this machine, inside a
# private network and mount namespace: a RabbitMQ broker, a CUPS scheduler whose
# receipt-printer queue prints to an emulated network receipt printer, the cloud
# simulator, the system's udev daemon (with one rule that makes a virtual device
# look like a USB receipt printer) and tillpod itself. Everything it starts is
# stopped, and its temporary directory removed, when it ends, also on Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

step() { printf '\n==> %s\n' "$*"; }
say() { printf '%s\n' "$*" | fold -s -w 78 | sed 's/^/    /'; }

if [ -z "${TILLPOD_DEMO_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "The demo needs root (it installs packages and makes a private network namespace)." >&2
    exit 1
  fi
  # Debian packages: only when one is missing.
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

  # Everything else runs in namespaces of its own: its loopback, ports and
  # device events stay apart from the machine's.
  exec unshare --net --mount --propagation private env TILLPOD_DEMO_NAMESPACE=1 bash "$0" "$@"
fi

ip link set lo up
workdir="$(mktemp -d "${TMPDIR:-/tmp}/tillpod-demo.XXXXXX")"
pids=()
broker_env=()
tillpod_pid=""
cleanup() {
  [ -n "$tillpod_pid" ] && kill "$tillpod_pid" 2>/dev/null || true
  if [ ${#broker_env[@]} -gt 0 ]; then
    env "${broker_env[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$broker_node" shutdown >/dev/null 2>&1 || true
  fi
  udevadm control --exit 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Whatever else was started in this namespace (epmd, a scheduler's backend).
  local ours pid
  ours=$(readlink /proc/self/ns/net)
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" = $$ ] && continue
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$ours" ] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local seconds=$1 what=$2 waited=0
  shift 2
  until "$@" >/dev/null 2>&1; do
    sleep 0.1
    waited=$((waited + 1))
    if [ "$waited" -ge $((seconds * 10)) ]; then
      echo "gave up waiting for $what" >&2
      exit 1
    fi
  done
}

# ---- the peers ----------------------------------------------------------------

step "Starting a private RabbitMQ broker"
dir="$workdir/broker"
mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
printf 'loopback_users = none\nlog.console = false\n' >"$dir/rabbitmq.conf"
: >"$dir/rabbitmq-env.conf"
echo '[].' >"$dir/enabled_plugins"
broker_port=$(free_port)
broker_node="tillpod-demo-$$@localhost"
broker_env=(HOME="$dir/home" ERL_EPMD_PORT="$(free_port)" RABBITMQ_NODENAME="$broker_node"
  RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT="$broker_port" RABBITMQ_DIST_PORT="$(free_port)"
  RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_CONFIG_FILE="$dir/rabbitmq"
  RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  RABBITMQ_PID_FILE="$dir/rabbit.pid")
env "${broker_env[@]}" setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/console.log" 2>&1 &
pids+=($!)
env "${broker_env[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$broker_node" wait --timeout 90 "$dir/rabbit.pid" >/dev/null
broker_password="demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
env "${broker_env[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$broker_node" add_user till "$broker_password" >/dev/null
env "${broker_env[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$broker_node" set_permissions -p / till '.*' '.*' '.*' >/dev/null
say "RabbitMQ listening on 127.0.0.1:$broker_port, with a user 'till' for the tillpod"

step "Starting a receipt printer on the network and a private CUPS scheduler"
/usr/bin/python3 tools/receipt_printer/receipt_printer.py --jobs-dir "$workdir/paper" \
  --port-file "$workdir/printer.port" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 "the receipt printer" test -s "$workdir/printer.port"
cups="$workdir/cups"
mkdir -p "$cups"/{spool,tmp,cache,state,log}
chmod 755 "$workdir" "$cups"
cat >"$cups/cups-files.conf" <<CONF
ServerRoot $cups
RequestRoot $cups/spool
TempDir $cups/tmp
CacheDir $cups/cache
StateDir $cups/state
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
Printcap $cups/printcap
SystemGroup root
PeerCred on
CONF
cat >"$cups/cupsd.conf" <<CONF
LogLevel warn
Listen $cups/cups.sock
Browsing No
WebInterface No
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
CONF
setsid cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" >"$cups/log/cupsd.out" 2>&1 &
pids+=($!)
export CUPS_SERVER="$cups/cups.sock"
wait_for 10 "cupsd" sh -c 'lpstat -r | grep -qx "scheduler is running"'
# lpadmin warns that raw queues are deprecated; they are what receipt printers use.
lpadmin -p 0fe6-811e -E -v "socket://127.0.0.1:$(cat "$workdir/printer.port")" -m raw 2>&1 | grep -v -i deprecated >&2 || true
say "raw queue 0fe6-811e (named by the printer's USB vendor and product ids) prints to the receipt printer"

step "Starting the cloud simulator"
mkfifo "$workdir/simulator.ready"
/usr/bin/python3 tools/cloud_simulator/cloud_simulator.py --port 0 \
  --connection-string "amqp://till:$broker_password@127.0.0.1:$broker_port" \
  >"$workdir/simulator.ready" 2>"$workdir/simulator.log" &
pids+=($!)
read -r -t 20 ready <"$workdir/simulator.ready"
api_url="${ready#listening on }"
operator_url="${api_url%/api}/operator"
say "cloud API at $api_url"

step "Starting the system's udev daemon"
rules="$workdir/udev-rules"
mkdir -p "$rules" /run/udev
cat >"$rules/90-receipt-printer.rules" <<'RULES'
# Stands in for the rules of a real till: they mark USB receipt printers as LP
# and cash drawers as HID, with their ids and names. No USB device exists in
# this namespace, so a virtual device plays the printer.
SUBSYSTEM=="mem", KERNEL=="full", ENV{DEVICETYPE}="LP", ENV{VENDORID}="0fe6", ENV{PRODUCTID}="811e", ENV{MANUFACTURER}="ACME", ENV{PRODUCT}="Receipt 80"
RULES
mount -t tmpfs tmpfs /run/udev
mount --bind "$rules" /usr/lib/udev/rules.d
mount -t tmpfs tmpfs /etc/udev/rules.d
/lib/systemd/systemd-udevd >"$workdir/udevd.log" 2>&1 &
pids+=($!)
wait_for 20 "systemd-udevd" test -S /run/udev/control
say "systemd-udevd runs with one rule: $(grep -v '^#' "$rules/90-receipt-printer.rules")"

# ---- tillpod ------------------------------------------------------------------

till="$workdir/till"
mkdir -p "$till"
cat >"$till/.env" <<ENV
TILLPOD_CORE_API_URL=$api_url
TILLPOD_REACHABILITY_HOST=127.0.0.1
NO_PROXY=127.0.0.1,localhost
ENV

start_tillpod() {
  (cd "$till" && exec "$root/build/tillpod" -v) >>"$workdir/tillpod.log" 2>&1 &
  tillpod_pid=$!
}
show_log_since() {  # show_log_since LINE: tillpod's log from that line on
  tail -n "+$1" "$workdir/tillpod.log" | sed 's/^/    tillpod | /'
}
log_lines() { wc -l <"$workdir/tillpod.log"; }
logged() { grep -qF -- "$1" "$workdir/tillpod.log"; }
show_conf() {
  say "tillpod.conf (secrets hidden here; tillpod never logs them):"
  sed -e 's/^\(TILLPOD_TOKEN=\).\+/\1(hidden)/' -e 's#^\(TILLPOD_CONNECTION_STRING=amqp://[^:]*:\)[^@]*#\1(hidden)#' \
    -e 's/^/        /' "$till/tillpod.conf"
}
: >"$workdir/tillpod.log"

step "1. A fresh tillpod starts: it registers itself with the cloud, then waits for devices"
say "working directory $till, with this .env:"
sed 's/^/        /' "$till/.env"
start_tillpod
wait_for 30 "tillpod to listen for device events" logged "Monitoring UEvent kernel message to user-space..."
sleep 0.3
show_log_since 1
show_conf

step "2. A receipt printer is plugged in (udevadm trigger --action=add)"
mark=$(($(log_lines) + 1))
udevadm trigger --action=add /sys/devices/virtual/mem/full
wait_for 30 "the activation receipt" test -s "$workdir/paper/10.bin"
sleep 0.3
say "tillpod printed its activation receipt; the paper reads:"
cat -s "$workdir/paper/paper.txt" | sed 's/^/        | /'
code=$(cat "$workdir/paper/7.bin")

step "3. The operator types the code from the receipt ($code) into the back office"
/usr/bin/python3 - "$operator_url" "$code" <<'PY'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(sys.argv[1] + "/attach", data=json.dumps({"activationCode": sys.argv[2]}).encode(),
                             headers={"Content-Type": "application/json"})
print("    back office: " + opener.open(req, timeout=10).read().decode())
PY
id=$(sed -n 's/^TILLPOD_TILLPOD_ID=//p' "$till/tillpod.conf")
say "tillpod polls every 10 s; once attached it stores the broker's connection string, fetches its token, enrols the printer and serves the printer's queue ${id}-0fe6-811e"
wait_for 40 "the printer's queue" logged "Open queue: ${id}-0fe6-811e"
sleep 0.3
show_log_since "$mark"
show_conf

ask() {  # ask QUEUE BODY...: one request per body, through the broker
  /usr/bin/python3 - "$broker_port" "$@" <<'PY'
import sys, uuid, pika
port, queue, bodies = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
connection = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port))
channel = connection.channel()
replies = channel.queue_declare("", exclusive=True).method.queue
for body in bodies:
    body = body.encode().decode("unicode_escape").encode("latin-1")
    correlation = str(uuid.uuid4())
    channel.basic_publish("", queue, body, pika.BasicProperties(reply_to=replies, correlation_id=correlation))
    for method, properties, reply in channel.consume(replies, inactivity_timeout=60, auto_ack=True):
        if method is None:
            print("    %s <- %r: no reply within 60 s" % (queue, body))
        else:
            print("    %s <- %r  replies %r (content type %s, correlation id %s)" % (
                queue, body, reply.decode(), properties.content_type,
                "kept" if properties.correlation_id == correlation else "LOST"))
        break
    channel.cancel()
connection.close()
PY
}

step "4. The cloud prints a receipt through the broker"
ask "${id}-0fe6-811e" '\x1b@Thank you for shopping!\n2 x Coffee        7.00\n\n\n\x1bi'
wait_for 10 "the printed receipt" test -s "$workdir/paper/11.bin"
say "the paper reads:"
for n in $(seq 11 "$(ls "$workdir/paper" | grep -c '\.bin$')"); do
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, "tools/receipt_printer"); import receipt_printer as r; print(r.render(open(sys.argv[1], "rb").read()), end="")' "$workdir/paper/$n.bin"
done | cat -s | sed 's/^/        | /'

step "5. The till restarts (as at the next morning): tillpod serves its own queue too"
say "the tillpod's own queue is served from the start after the attachment; the printer in tillpod.conf is re-attached without enrolling it again"
kill -TERM "$tillpod_pid"
wait "$tillpod_pid" && status=0 || status=$?
tillpod_pid=""
say "tillpod ended with status $status on SIGTERM: $(tail -n 1 "$workdir/tillpod.log" | cut -d' ' -f3-)"
mark=$(($(log_lines) + 1))
start_tillpod
wait_for 30 "the tillpod's own queue" logged "Open queue: ${id}-main"
wait_for 30 "the re-attached printer" test "$(grep -c "Open queue: ${id}-0fe6-811e" "$workdir/tillpod.log")" -ge 2
sleep 0.3
show_log_since "$mark"
ask "${id}-main" version Version
ask "${id}-0fe6-811e" 'Printed after the restart\n\n\x1bi'

step "Requests the cloud simulator received"
/usr/bin/python3 - "$operator_url" <<'PY'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for r in json.load(opener.open(sys.argv[1] + "/requests", timeout=10)):
    auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
    print("    %s %s %s%s" % (r["method"], r["path"], r["body"], "  (Authorization: Bearer ...)" if auth else ""))
PY

if grep -qF -- "$broker_password" "$workdir/tillpod.log"; then
  echo "The broker password appeared in tillpod's log!" >&2
  exit 1
fi
echo
echo "Done: everything the demo started is stopped now."
