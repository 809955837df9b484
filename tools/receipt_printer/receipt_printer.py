#!/usr/bin/python3
"""A network receipt printer for the demo: the device behind a CUPS raw queue
with a socket:// URI, as receipt printers on a LAN are driven.

It listens on 127.0.0.1, takes one job per connection, stores its bytes in
<jobs-dir>/<n>.bin and appends the paper it would print, as text, to
<jobs-dir>/paper.txt. ESC/POS commands become layout: ESC @ (initialise) is
dropped, ESC d n feeds n lines, GS ! n changes the size (shown as "[size x]"),
ESC i cuts the paper (shown as a line of scissors); other control bytes are
shown as <xx>.

    receipt_printer.py --jobs-dir DIR [--port 0] [--port-file FILE]
"""

import argparse
import os
import socket
import sys


def render(job: bytes) -> str:
    out = []
    i = 0
    while i < len(job):
        b = job[i]
        if b == 0x1B and i + 1 < len(job):
            command = job[i + 1]
            if command == 0x40:  # ESC @
                i += 2
                continue
            if command == 0x64 and i + 2 < len(job):  # ESC d n
                out.append("\n" * job[i + 2])
                i += 3
                continue
            if command == 0x69:  # ESC i
                out.append("- - - - - - - - 8< - - - - - - - -\n")
                i += 2
                continue
        if b == 0x1D and i + 2 < len(job) and job[i + 1] == 0x21:  # GS ! n
            width = (job[i + 2] >> 4) + 1
            out.append("[size x%d] " % width)
            i += 3
            continue
        if b == 0x0A or 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("<%02x>" % b)
        i += 1
    return "".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()

    os.makedirs(args.jobs_dir, exist_ok=True)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    port = listener.getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("receipt printer listening on 127.0.0.1:%d" % port, flush=True)

    count = 0
    while True:
        connection, _ = listener.accept()
        with connection:
            chunks = []
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                chunks.append(data)
        job = b"".join(chunks)
        count += 1
        with open(os.path.join(args.jobs_dir, "%d.bin" % count), "wb") as f:
            f.write(job)
        with open(os.path.join(args.jobs_dir, "paper.txt"), "a") as f:
            f.write(render(job))


if __name__ == "__main__":
    sys.exit(main())
