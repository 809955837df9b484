#!/usr/bin/python3
"""A small stand-in for the cloud platform's REST API, for tests and the demo.

It speaks the three operations the tillpod uses, under a path prefix (default
/api):

  POST /api/tillpods                    registers a tillpod: 200 with a new
                                        tillpodId, deviceIdentifier and
                                        activationCode
  POST /api/tillpods/{id}               {"deviceIdentifier": ...}: 400
                                        {"error":"authorization_pending"} until
                                        the tillpod is attached, then 200 with
                                        the configured connection string and a
                                        bearer token; 404 (empty body) for an
                                        unknown id, 400 {"error":"access_denied"}
                                        for a wrong device identifier
  POST /api/tillpods/{id}/peripherals   needs "Authorization: Bearer <token>"
                                        (401 otherwise); 200 with the
                                        registered peripheral

and an operator side, outside the prefix:

  POST /operator/attach    {"activationCode": ...} attaches that tillpod
                           (200 {"tillpodId": n}, or 404)
  GET  /operator/requests  every request seen so far (method, path, headers,
                           body, "at": seconds since the simulator started),
                           oldest first
  GET  /operator/tillpods  the registered tillpods and their peripherals

--auto-attach-after N attaches every tillpod N seconds after its
registration; --empty-token hands out an empty bearer token. It listens on
127.0.0.1 unless told otherwise; with --port 0 it picks a free port. Once
listening it prints "listening on <base URL>" on standard output and, with
--port-file, writes the port number to that file.

A hostile cloud, for tests: --misbehave OPERATION=BEHAVIOUR[*COUNT] (see
misbehaviour.py) spoils the next answers to an operation; --tls-cert and
--tls-key serve HTTPS (and the same over plain HTTP on a second port, named in
the "listening on" line, for the operator side), and --wrong-name-cert and
--wrong-name-key give the first --wrong-name-connections connections a
certificate made out to another name.
"""

import argparse
import http.server
import json
import os
import re
import secrets
import signal
import ssl
import sys
import threading
import time

import misbehaviour as hostile

ACTIVATION_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"


class Cloud:
    """The simulator's state; every method runs under one lock."""

    def __init__(self, connection_string, auto_attach_after, empty_token=False):
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.empty_token = empty_token
        self.connection_string = connection_string
        self.auto_attach_after = auto_attach_after
        self.tillpods = {}  # id -> dict
        self.requests = []
        self.next_id = 1
        self.next_peripheral_id = 1

    def record(self, method, path, headers, body):
        with self.lock:
            self.requests.append({
                "method": method,
                "path": path,
                "headers": [[name, value] for name, value in headers.items()],
                "body": body.decode("utf-8", errors="replace"),
                "at": round(time.monotonic() - self.started, 3),
            })

    def register(self):
        with self.lock:
            tillpod_id = self.next_id
            self.next_id += 1
            tillpod = {
                "tillpodId": tillpod_id,
                "deviceIdentifier": "dev-" + secrets.token_hex(8),
                "activationCode": "".join(secrets.choice(ACTIVATION_ALPHABET) for _ in range(6)),
                "token": "" if self.empty_token else secrets.token_urlsafe(24),
                "registeredAt": time.monotonic(),
                "attached": False,
                "peripherals": {},
            }
            self.tillpods[tillpod_id] = tillpod
            return dict(tillpod)

    def _attached(self, tillpod):
        if not tillpod["attached"] and self.auto_attach_after is not None:
            if time.monotonic() - tillpod["registeredAt"] >= self.auto_attach_after:
                tillpod["attached"] = True
                log("auto-attached tillpod %d" % tillpod["tillpodId"])
        return tillpod["attached"]

    def token(self, tillpod_id, device_identifier):
        """(status, body) of the token call."""
        with self.lock:
            tillpod = self.tillpods.get(tillpod_id)
            if tillpod is None:
                return 404, None
            if device_identifier != tillpod["deviceIdentifier"]:
                return 400, {"error": "access_denied"}
            if not self._attached(tillpod):
                return 400, {"error": "authorization_pending"}
            return 200, {
                "connectionString": self.connection_string,
                "tillpodId": tillpod_id,
                "tillpodToken": tillpod["token"],
            }

    def attach(self, activation_code):
        with self.lock:
            for tillpod in self.tillpods.values():
                if tillpod["activationCode"] == activation_code:
                    tillpod["attached"] = True
                    return tillpod["tillpodId"]
            return None

    def register_peripheral(self, tillpod_id, authorization, body):
        with self.lock:
            tillpod = self.tillpods.get(tillpod_id)
            if tillpod is None:
                return 404, None
            if not tillpod["attached"] or authorization != "Bearer " + tillpod["token"]:
                return 401, {"message": "invalid bearer token"}
            identifier = body.get("identifier")
            kind = body.get("type")
            name = body.get("name", "")
            if not isinstance(identifier, str) or not isinstance(kind, str) or not isinstance(name, str):
                return 400, {"message": "identifier and type must be strings"}
            peripheral = tillpod["peripherals"].get(identifier)
            if peripheral is None:
                peripheral = {"tillpodPeripheralId": self.next_peripheral_id}
                self.next_peripheral_id += 1
                tillpod["peripherals"][identifier] = peripheral
            peripheral.update({"error": None, "identifier": identifier, "name": name,
                               "status": "AVAILABLE", "type": kind})
            return 200, dict(peripheral)

    def snapshot(self):
        with self.lock:
            return {
                "requests": list(self.requests),
                "tillpods": [
                    {key: tillpod[key] for key in ("tillpodId", "deviceIdentifier", "activationCode", "attached")}
                    | {"peripherals": list(tillpod["peripherals"].values())}
                    for tillpod in self.tillpods.values()
                ],
            }


def log(message):
    print("cloud simulator: " + message, file=sys.stderr, flush=True)


def make_handler(cloud, prefix, misbehaviour):
    token_path = re.compile(re.escape(prefix) + r"/tillpods/(-?[0-9]+)")
    peripherals_path = re.compile(re.escape(prefix) + r"/tillpods/(-?[0-9]+)/peripherals")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive, as a real API server
        server_version = "tillpod-cloud-simulator"

        def log_message(self, format, *args):
            log("%s %s" % (self.address_string(), format % args))

        def read_body(self):
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def reply(self, status, body):
            data = b"" if body is None else json.dumps(body, separators=(",", ":")).encode()
            self.send_response(status)
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def json_body(self, raw):
            try:
                value = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return None
            return value if isinstance(value, dict) else None

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/operator/requests":
                self.reply(200, cloud.snapshot()["requests"])
            elif path == "/operator/tillpods":
                self.reply(200, cloud.snapshot()["tillpods"])
            else:
                self.reply(404, None)

        def do_POST(self):
            raw = self.read_body()
            path = self.path.split("?", 1)[0]
            if path.startswith("/operator/"):
                return self.operator(path, raw)
            cloud.record("POST", self.path, self.headers, raw)
            body = self.json_body(raw)
            operation, answer = self.operation(path, body)
            if operation is None:
                return self.reply(404, None)
            behaviour = misbehaviour.take(operation)
            if behaviour is None:
                return self.reply(*answer())
            log("answering %s with %s" % (operation, behaviour))
            # Answers that carry no record leave the cloud's state alone.
            needs_answer = behaviour in ("truncated", "cut-json", "oversize", "trickle")
            misbehaviour.answer(self, behaviour, *(answer() if needs_answer else (200, None)))

        def operation(self, path, body):
            """The operation a request asks for and a function giving its answer."""
            if path == prefix + "/tillpods":
                return "register", lambda: self.register(body)
            match = token_path.fullmatch(path)
            if match:
                identifier = body.get("deviceIdentifier") if body else None
                return "token", lambda: cloud.token(int(match.group(1)), identifier)
            match = peripherals_path.fullmatch(path)
            if match:
                if body is None:
                    return "peripherals", lambda: (400, {"message": "body must be a JSON object"})
                authorization = self.headers.get("Authorization")
                return "peripherals", lambda: cloud.register_peripheral(int(match.group(1)), authorization, body)
            return None, None

        def register(self, body):
            if body is None:
                return 400, {"message": "body must be a JSON object"}
            tillpod = cloud.register()
            log("registered tillpod %d, activation code %s" % (tillpod["tillpodId"], tillpod["activationCode"]))
            return 200, {key: tillpod[key] for key in ("activationCode", "deviceIdentifier", "tillpodId")}

        def operator(self, path, raw):
            if path != "/operator/attach":
                return self.reply(404, None)
            body = self.json_body(raw) or {}
            tillpod_id = cloud.attach(body.get("activationCode"))
            if tillpod_id is None:
                return self.reply(404, {"message": "no tillpod with that activation code"})
            log("attached tillpod %d" % tillpod_id)
            self.reply(200, {"tillpodId": tillpod_id})

    return Handler


class Server(http.server.ThreadingHTTPServer):
    """Plain HTTP, or HTTPS whose first connections may get a certificate for another name."""

    daemon_threads = True

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self.contexts = []
        self.wrong_name_left = 0
        self.tls_lock = threading.Lock()

    def use_tls(self, cert, key, wrong_cert, wrong_key, wrong_connections):
        for certificate, private_key in ((cert, key), (wrong_cert, wrong_key)):
            if certificate:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(certificate, private_key)
                self.contexts.append(context)
        self.wrong_name_left = wrong_connections if wrong_cert else 0

    def get_request(self):
        connection, address = super().get_request()
        if not self.contexts:
            return connection, address
        with self.tls_lock:
            wrong = self.wrong_name_left > 0
            self.wrong_name_left -= 1 if wrong else 0
        if wrong:
            log("giving %s:%d the certificate for another name" % address)
        # The handshake happens in the connection's own thread, on its first read.
        context = self.contexts[-1] if wrong else self.contexts[0]
        return context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        log("connection from %s:%d ended: %s" % (client_address + (error,)))


def main():
    parser = argparse.ArgumentParser(description="Cloud API simulator for the tillpod.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one (default)")
    parser.add_argument("--port-file", help="write the port number to this file once listening")
    parser.add_argument("--prefix", default="/api", help='path prefix of the API operations (default /api; "" for none)')
    parser.add_argument("--connection-string", default="amqp://guest:guest@127.0.0.1:5672/%2f",
                        help="broker connection string handed to attached tillpods")
    parser.add_argument("--auto-attach-after", type=float, metavar="N",
                        help="attach every tillpod N seconds after its registration")
    parser.add_argument("--empty-token", action="store_true",
                        help="hand out an empty bearer token to attached tillpods")
    parser.add_argument("--misbehave", action="append", default=[], metavar="OPERATION=BEHAVIOUR[*COUNT]",
                        help="spoil the next COUNT answers to an operation (%s) with one of: %s" % (
                            ", ".join(hostile.OPERATIONS),
                            "; ".join("%s (%s)" % item for item in hostile.BEHAVIOURS.items())))
    parser.add_argument("--trickle-seconds", type=float, default=30.0,
                        help="how long a trickled answer takes (default 30)")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM, with --tls-key)")
    parser.add_argument("--tls-key", help="the private key of --tls-cert")
    parser.add_argument("--wrong-name-cert", help="a certificate for another host name (PEM, with --wrong-name-key)")
    parser.add_argument("--wrong-name-key", help="the private key of --wrong-name-cert")
    parser.add_argument("--wrong-name-connections", type=int, default=1,
                        help="how many connections get --wrong-name-cert first (default 1)")
    args = parser.parse_args()
    try:
        misbehaviour = hostile.Misbehaviour(args.misbehave, args.trickle_seconds)
    except ValueError as error:
        parser.error(str(error))

    prefix = "/" + args.prefix.strip("/") if args.prefix.strip("/") else ""
    cloud = Cloud(args.connection_string, args.auto_attach_after, args.empty_token)
    handler = make_handler(cloud, prefix, misbehaviour)
    server = Server((args.host, args.port), handler)
    plain = None
    if args.tls_cert:
        server.use_tls(args.tls_cert, args.tls_key, args.wrong_name_cert, args.wrong_name_key,
                       args.wrong_name_connections)
        # The same cloud over plain HTTP as well, for the operator side.
        plain = Server((args.host, 0), handler)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
    port = server.server_address[1]
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as out:
            out.write("%d\n" % port)
        os.replace(temporary, args.port_file)
    if plain is None:
        print("listening on http://%s:%d%s" % (args.host, port, prefix), flush=True)
    else:
        print("listening on https://%s:%d%s (plain http://%s:%d for the operator side)" % (
            args.host, port, prefix, args.host, plain.server_address[1]), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
