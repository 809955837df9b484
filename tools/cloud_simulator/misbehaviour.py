"""Answers of a broken or hostile cloud, for testing how the tillpod copes.

--misbehave OPERATION=BEHAVIOUR[*COUNT] makes the next COUNT answers (default
1) to OPERATION misbehave; given several times, the behaviours follow one
another in that order, and once they are used up the operation answers
properly again. OPERATION is register, token or peripherals.
"""

import json
import socket
import struct
import threading
import time

OPERATIONS = ("register", "token", "peripherals")

BEHAVIOURS = {
    "garbage": "200 with bytes that are not JSON",
    "truncated": "200 whose connection closes halfway through the announced body",
    "cut-json": "200 whose whole body is the first half of the right JSON answer",
    "oversize": "200 with the right answer padded to more than 1 MiB",
    "trickle": "the right answer, its body sent a byte at a time over --trickle-seconds",
    "reset": "the connection reset (TCP RST) once the request has been read",
    "redirect": "307 to the same URL, without a body",
    "error500": "500 with an HTML page",
    "error500-json": "500 with a JSON object that is not the operation's answer",
}

GARBAGE = b"\x00\xff\xfe<html>\x1b[2J{\"tillpodToken\":\x00\x01garbage\x80\x81"
ERROR_PAGE = b"<html><body><h1>500 Internal Server Error</h1></body></html>\n"
ONE_MEBIBYTE = 1 << 20


def parse(spec):
    """("token", "garbage", 3) from "token=garbage*3"; ValueError when it is wrong."""
    operation, _, rest = spec.partition("=")
    behaviour, _, count = rest.partition("*")
    if operation not in OPERATIONS:
        raise ValueError("unknown operation %r (one of %s)" % (operation, ", ".join(OPERATIONS)))
    if behaviour not in BEHAVIOURS:
        raise ValueError("unknown behaviour %r (one of %s)" % (behaviour, ", ".join(BEHAVIOURS)))
    return operation, behaviour, int(count) if count else 1


class Misbehaviour:
    """The behaviours still to come, per operation."""

    def __init__(self, specs, trickle_seconds):
        self.lock = threading.Lock()
        self.trickle_seconds = trickle_seconds
        self.pending = {operation: [] for operation in OPERATIONS}
        for spec in specs:
            operation, behaviour, count = parse(spec)
            self.pending[operation].extend([behaviour] * count)

    def take(self, operation):
        """The behaviour for this answer to `operation`, or None to answer properly."""
        with self.lock:
            queue = self.pending[operation]
            return queue.pop(0) if queue else None

    def answer(self, handler, behaviour, status, body):
        """Sends the misbehaving answer in place of (status, body)."""
        data = b"" if body is None else json.dumps(body, separators=(",", ":")).encode()
        if behaviour == "garbage":
            self._send(handler, 200, "application/json", GARBAGE)
        elif behaviour == "truncated":
            self._head(handler, 200, "application/json", len(data))
            handler.wfile.write(data[:len(data) // 2])
            handler.wfile.flush()
            handler.close_connection = True
            handler.connection.shutdown(socket.SHUT_RDWR)
        elif behaviour == "cut-json":
            self._send(handler, 200, "application/json", data[:len(data) // 2])
        elif behaviour == "oversize":
            padding = b'{"padding":"' + b"x" * ONE_MEBIBYTE + b'"'
            self._send(handler, 200, "application/json", padding + (b"," + data[1:] if len(data) > 2 else b"}"))
        elif behaviour == "trickle":
            self._head(handler, status, "application/json", len(data))
            pause = self.trickle_seconds / max(len(data), 1)
            for byte in data:
                time.sleep(pause)
                handler.wfile.write(bytes([byte]))
                handler.wfile.flush()
        elif behaviour == "reset":
            # No lingering on close: the kernel answers with a reset.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            handler.close_connection = True
            handler.connection.close()
        elif behaviour == "redirect":
            handler.send_response(307)
            handler.send_header("Location", handler.path)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
        elif behaviour == "error500":
            self._send(handler, 500, "text/html", ERROR_PAGE)
        elif behaviour == "error500-json":
            self._send(handler, 500, "application/json", b'{"message":"internal server error"}')

    @staticmethod
    def _head(handler, status, content_type, length):
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(length))
        handler.end_headers()
        handler.wfile.flush()

    @classmethod
    def _send(cls, handler, status, content_type, data):
        cls._head(handler, status, content_type, len(data))
        handler.wfile.write(data)
