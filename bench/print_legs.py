#!/usr/bin/env python3
"""Where a print request's time goes, from a `perf trace` of the bench driver
and the servers: for every request the driver published (its 2,048-byte body
frame), the server that read it, the moment it started lpr, the moment it had
reaped lpr, the moment its reply and acknowledgement were written, and the
moment the driver read the reply. Prints p10/median/p90 of each leg per server.

Usage: print_legs.py TRACE   (perf trace -e sendto,recvfrom,clone3,wait4 -o TRACE)
"""
import re
import statistics
import sys

LINE = re.compile(r"\s*([\d.]+) \(\s*([\d.]*) ms\): (\S+?)/(\d+) (\w+)\((.*)\)\s*=\s*(-?\d+)")
# A call that another thread's interrupted: its start with the arguments, then
# its end, carrying the whole duration.
STARTED = re.compile(r"\s*([\d.]+) \(\s*\): (\S+?)/(\d+) (\w+)\((.*)\)\s*\.\.\.\s*$")
CONTINUED = re.compile(r"\s*[\d.?]+ \(\s*([\d.]*) ms\): (\S+?)/(\d+)\s+\.\.\. \[continued\]: (\w+)\(\)\)\s*=\s*(-?\d+)")
# Names as the trace shows them (a thread's name, cut short by the kernel).
SERVERS = {"tillpod": "tillpod", "bench_floor_se": "floor printer", "bench_floor_ser": "floor printer"}
LEGS = ["broker, request in", "server before lpr", "lpr (spawn to reaped)", "server after lpr",
        "broker, reply out", "total"]


def events(path):
    found = []
    pending = {}
    with open(path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            if match := LINE.match(line):
                start, duration, comm, _, call, args, result = match.groups()
                found.append((float(start), float(start) + float(duration or 0), comm, call, args, int(result)))
            elif match := STARTED.match(line):
                start, comm, tid, call, args = match.groups()
                pending[tid] = (float(start), call, args)
            elif (match := CONTINUED.match(line)) and match.group(3) in pending:
                duration, comm, tid, call, result = match.groups()
                start, started_call, args = pending.pop(tid)
                if started_call == call:
                    found.append((start, start + float(duration or 0), comm, call, args, int(result)))
    found.sort()
    return found


def legs(trace):
    per_server = {}
    i = 0
    while i < len(trace):
        _, end, comm, call, args, _ = trace[i]
        if not (comm == "bench_driver" and call == "sendto" and "len: 2056" in args):
            i += 1
            continue

        def following(j, test):
            while j < len(trace) and not test(trace[j]):
                j += 1
            return j

        read = following(i, lambda e: e[2] in SERVERS and e[3] == "recvfrom" and e[5] > 8)
        if read >= len(trace):
            break
        server = trace[read][2]
        spawn = following(read, lambda e: e[2] == server and e[3] == "clone3")
        reaped = following(spawn, lambda e: e[2] == server and e[3] == "wait4" and e[5] > 0)
        acked = following(reaped, lambda e: e[2] == server and e[3] == "sendto" and "len: 21," in e[4])
        answered = following(acked, lambda e: e[2] == "bench_driver" and e[3] == "recvfrom" and e[5] > 0)
        if answered >= len(trace):
            break
        marks = [end, trace[read][0], trace[spawn][0], trace[reaped][1], trace[acked][1], trace[answered][1]]
        steps = [b - a for a, b in zip(marks, marks[1:])] + [marks[-1] - marks[0]]
        for name, value in zip(LEGS, steps):
            per_server.setdefault(SERVERS[server], {}).setdefault(name, []).append(value)
        i = answered + 1
    return per_server


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    per_server = legs(events(sys.argv[1]))
    print("| server | leg | requests | p10 ms | median ms | p90 ms |\n|---|---|---|---|---|---|")
    for server, figures in per_server.items():
        for name in LEGS:
            values = sorted(figures[name])
            n = len(values)
            print(f"| {server} | {name} | {n} | {values[n // 10]:.2f} | {statistics.median(values):.2f} | "
                  f"{values[(n * 9) // 10]:.2f} |")


if __name__ == "__main__":
    main()
