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
tillpod_pid=""
broker_env=()
cleanup() {
  for pid in $tillpod_pid $simulator_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ ${#broker_env[@]} -gt 0 ]; then
    env "${broker_env[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$broker_node" shutdown >/dev/null 2>&1 || true
    [ -f "$workdir/broker/epmd.pid" ] && kill "$(cat "$workdir/broker/epmd.pid")" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A private RabbitMQ node: its own data directory, ports and epmd, stopped at the end.
start_broker() {
  local dir="$workdir/broker"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  printf 'loopback_users = none\nlog.console = false\n' >"$dir/rabbitmq.conf"
  : >"$dir/rabbitmq-env.conf"
  echo '[].' >"$dir/enabled_plugins"
  broker_port=$(free_port)
  broker_node="tillpod-demo-$$@localhost"
  local epmd_port
  epmd_port=$(free_port)
  broker_env=(HOME="$dir/home" ERL_EPMD_PORT="$epmd_port" RABBITMQ_NODENAME="$broker_node"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT="$broker_port" RABBITMQ_DIST_PORT="$(free_port)"
    RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_CONFIG_FILE="$dir/rabbitmq"
    RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
    RABBITMQ_PID_FILE="$dir/rabbit.pid")
  env "${broker_env[@]}" setsid epmd -port "$epmd_port" >/dev/null 2>&1 &
  echo $! >"$dir/epmd.pid"
  env "${broker_env[@]}" setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/console.log" 2>&1 &
  env "${broker_env[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "$broker_node" wait --timeout 90 "$dir/rabbit.pid" >/dev/null
  echo "RabbitMQ listening on 127.0.0.1:$broker_port"
}

step "Starting a private RabbitMQ broker"
start_broker
connection_string="amqp://guest:guest@127.0.0.1:$broker_port/%2f"

step "Starting the cloud simulator"
mkfifo "$workdir/simulator.ready"
/usr/bin/python3 tools/cloud_simulator/cloud_simulator.py --port 0 \
  --connection-string "$connection_string" \
  >"$workdir/simulator.ready" 2> >(sed -u 's/^/    | /' >&2) &
simulator_pid=$!
read -r -t 20 ready <"$workdir/simulator.ready"
api_url="${ready#listening on }"
operator_url="${api_url%/api}/operator"
echo "cloud API at $api_url"

mkdir -p "$workdir/till"
cat >"$workdir/till/.env" <<ENV
TILLPOD_CORE_API_URL=$api_url
TILLPOD_REACHABILITY_HOST=127.0.0.1
NO_PROXY=127.0.0.1,localhost
ENV
echo "working directory $workdir/till, with this .env:"
sed 's/^/    /' "$workdir/till/.env"

show_conf() {
  echo "tillpod.conf now:"
  sed -e 's/^\(TILLPOD_TOKEN=\).\+/\1(hidden)/' -e 's#^\(TILLPOD_CONNECTION_STRING=amqp://[^:]*:\)[^@]*#\1(hidden)#' \
    -e 's/^/    /' "$workdir/till/tillpod.conf"
}

# Runs tillpod -v in the background, showing its log, until the shell test `$1`
# holds (or 30 s pass).
run_tillpod_until() {
  (cd "$workdir/till" && exec "$root/build/tillpod" -v) >"$workdir/tillpod.log" 2>&1 &
  tillpod_pid=$!
  tail -n +1 -f "$workdir/tillpod.log" --pid "$tillpod_pid" | sed -u 's/^/    /' &
  local tail_pid=$! waited=0
  until eval "$1"; do
    kill -0 "$tillpod_pid" 2>/dev/null || break
    [ "$waited" -ge 300 ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  sleep 0.5
  kill "$tail_pid" 2>/dev/null || true
}

step "1. A fresh tillpod registers itself (tillpod -v)"
run_tillpod_until "grep -q '^TILLPOD_ACTIVATION_CODE=.' '$workdir/till/tillpod.conf' 2>/dev/null"
kill "$tillpod_pid" 2>/dev/null || true; wait "$tillpod_pid" 2>/dev/null || true; tillpod_pid=""
show_conf
activation_code=$(sed -n 's/^TILLPOD_ACTIVATION_CODE=//p' "$workdir/till/tillpod.conf")
tillpod_id=$(sed -n 's/^TILLPOD_TILLPOD_ID=//p' "$workdir/till/tillpod.conf")
device=$(sed -n 's/^TILLPOD_IDENTIFIER=//p' "$workdir/till/tillpod.conf")

step "2. The operator attaches activation code $activation_code in the cloud"
/usr/bin/python3 - "$operator_url" "$activation_code" <<'PY'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(sys.argv[1] + "/attach", data=json.dumps({"activationCode": sys.argv[2]}).encode(),
                             headers={"Content-Type": "application/json"})
print("    " + opener.open(req, timeout=10).read().decode())
PY

cat <<NOTE

A tillpod learns that it was attached by polling the cloud, which it does only
after printing its activation code on a receipt printer; printers are announced
by device events, which this build does not handle yet. So the demo makes that
one poll itself, exactly as the tillpod would (POST tillpods/$tillpod_id), and
stores the connection string the cloud returned in tillpod.conf. Everything
after this is tillpod's own work: it fetches its token from the cloud and
serves its queue ${tillpod_id}-main on the broker.
NOTE
/usr/bin/python3 - "$api_url" "$tillpod_id" "$device" "$workdir/till/tillpod.conf" <<'PY'
import json, sys, urllib.request
api, tid, device, conf = sys.argv[1:]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(f"{api}/tillpods/{tid}", data=json.dumps({"deviceIdentifier": device}).encode(),
                             headers={"Content-Type": "application/json"})
answer = json.load(opener.open(req, timeout=10))
lines = open(conf).read().splitlines()
lines = [("TILLPOD_CONNECTION_STRING=" + answer["connectionString"]) if l.startswith("TILLPOD_CONNECTION_STRING=") else l
         for l in lines]
open(conf, "w").write("\n".join(lines) + "\n")
PY

step "3. tillpod starts again: fetches its token and serves its own queue"
run_tillpod_until "grep -q 'Open queue:' '$workdir/tillpod.log'"
show_conf

step "4. A client asks the tillpod for its version over the broker"
/usr/bin/python3 - "$broker_port" "${tillpod_id}-main" <<'PY'
import sys, uuid, pika
connection = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
channel = connection.channel()
replies = channel.queue_declare("", exclusive=True).method.queue
for body in ("version", "Version"):
    correlation = str(uuid.uuid4())
    channel.basic_publish("", sys.argv[2], body.encode(),
                          pika.BasicProperties(reply_to=replies, correlation_id=correlation))
    for method, properties, reply in channel.consume(replies, inactivity_timeout=10, auto_ack=True):
        if method is None:
            print("    %r: no reply within 10 s" % body)
        else:
            print("    %r -> %r (content type %s, correlation id %s)" % (
                body, reply.decode(), properties.content_type,
                "kept" if properties.correlation_id == correlation else "LOST"))
        break
    channel.cancel()
connection.close()
PY
sleep 0.5
echo "tillpod's log since then:"
tail -n 2 "$workdir/tillpod.log" | sed 's/^/    /'

step "Requests the cloud simulator received"
/usr/bin/python3 - "$operator_url" <<'PY'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for r in json.load(opener.open(sys.argv[1] + "/requests", timeout=10)):
    auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
    print("    %s %s %s%s" % (r["method"], r["path"], r["body"], "  (Authorization: Bearer ...)" if auth else ""))
PY
echo
echo "Done: everything the demo started is stopped now."
