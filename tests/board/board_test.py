#!/usr/bin/python3
"""The packaged tillpod on the emulated armhf board, through a till's day.

Run by scripts/board-test.sh, which builds the image and the package first:
    board_test.py --root REPO --image DIR --deb FILE --work DIR
Prints one line per scenario (PASS/FAIL, seconds), and for a failure what the
board's journal said; the status is 1 when a scenario failed.
"""
import argparse
import os
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board import Board, BoardDown, Broker, Cloud, wait_until  # noqa: E402

PRINTER = "0fe6-811e"
DRAWER = "1a2b-0001"
RECORDS = "/var/lib/board"
PRINTED = RECORDS + "/printer.bin"
HID_OUT = RECORDS + "/hid-out.log"
STATE = "/var/lib/tillpod"
# The token call answers 500 this many times (a poll every 10 s: two minutes)
# while the tillpod waits for its attachment.
TOKEN_ERRORS = 12
SILENT_SECONDS = 20


def activation_receipt(code):
    """The activation receipt's bytes: its ten print jobs, one after the other."""
    return b"".join([b"\x1b\x40", b"\x1b\x64\x05", b"\x1d\x21\x10", b"Aktiveringskode", b"\x1b\x64\x01",
                     b"\x1d\x21\x30", code.encode(), b"\x1b\x64\x01", b"\x1b\x64\x08", b"\x0a\x1b\x69"])


def receipt(n):
    """A receipt of about 300 bytes in ESC/POS."""
    lines = [b"\x1b\x40", b"\x1b\x61\x01", b"BOARD TEST STORE\n", b"\x1b\x61\x00"]
    for item in range(8):
        lines.append(b"%-20s %3d x %7.2f\n" % (b"Article %d" % item, item + 1, 1.25 * (item + n)))
    lines.append(b"Receipt %05d                 total\n" % n)
    lines.append(b"\x1b\x64\x04\x1d\x56\x00")
    return b"".join(lines)


class Day:
    def __init__(self, args):
        self.args = args
        self.results = []
        self.figures = []
        self.timings = []
        self.broker = Broker(args.work, args.broker_port)
        self.cloud = None
        self.board = Board(args.image, args.work, os.path.join(args.work, "console"))
        self.tillpod_id = None
        self.code = None
        self.deb_name = os.path.basename(args.deb)
        # The tillpod's own queue is served from the first start after the
        # attachment on; a tillpod attached while running serves only its
        # peripherals until then.
        self.main_served = False

    # --- the pieces the scenarios share ---

    def queue(self, suffix):
        return "%d-%s" % (self.tillpod_id, suffix)

    def ask(self, suffix, body, timeout=30):
        return self.broker.request(self.queue(suffix), body, timeout)

    def expected_queues(self):
        return ("main", PRINTER, DRAWER) if self.main_served else (PRINTER, DRAWER)

    def served(self, suffixes=None, timeout=180):
        """Waits until each queue has its one consumer and main answers version."""
        for suffix in suffixes or self.expected_queues():
            wait_until("a consumer on %s" % self.queue(suffix), timeout,
                       lambda: self.broker.consumers(self.queue(suffix)) == 1, interval=2)
        if "main" in (suffixes or self.expected_queues()):
            wait_until("version on %s" % self.queue("main"), 60,
                       lambda: self.ask("main", b"version", 10) == b"v0.1.1\n", interval=1)

    def restarted(self):
        """The tillpod started again (restart, reboot) after its attachment."""
        self.main_served = True

    def one_consumer_each(self):
        counts = {s: self.broker.consumers(self.queue(s)) for s in self.expected_queues()}
        assert all(c == 1 for c in counts.values()), "consumers per queue: %s" % counts

    def print_through_broker(self, payload, timeout=90):
        """Prints payload through the printer's queue; checks the gadget got exactly it."""
        before = self.board.size(PRINTED)
        reply = self.ask(PRINTER, payload, timeout)
        assert reply is not None, "no reply to the print request"
        assert not reply.startswith(b"ERROR"), "the print request was answered %r" % reply
        self.wait_printed(before, payload)
        return reply

    def wait_printed(self, before, expected, timeout=90):
        wait_until("%d bytes on the printer gadget" % len(expected), timeout,
                   lambda: self.board.size(PRINTED) >= before + len(expected), interval=1)
        time.sleep(1.5)
        printed = self.board.get(PRINTED)[before:]
        assert printed == expected, "the printer gadget got %r, not %r" % (printed[:200], expected[:200])

    def drawer(self, command, timeout=30):
        return self.ask(DRAWER, command, timeout)

    def drawer_status(self, expected, tries):
        """status answers from the gadget's input report, and comes to say expected.

        The drawer's interrupt endpoint keeps one report queued from before
        each opening of the device, and on this emulation (dummy_hcd and the
        HID gadget) a zero-length packet follows every report, which hidapi
        hands over as a read of no bytes: a status soon after the drawer
        changed may still tell the state before. Every answer must be a state
        read from a report ("unknown status" never), and within a few the new one.
        """
        answers = []
        for _ in range(tries):
            answers.append(self.drawer(b"status"))
            assert answers[-1] in (b"open", b"closed"), "status answers: %r" % answers
            if expected is None or answers[-1] == expected:
                return
            time.sleep(1)
        raise AssertionError("status answers %r, never %r" % (answers, expected))

    def drawer_opens(self, first=False):
        """open writes the open report to the gadget; status reads the gadget's input reports.

        The far side's drawer stays open once opened (until the board boots
        again): only the first status, before any open, knows the state."""
        reports = self.board.size(HID_OUT)
        self.drawer_status(b"closed" if first else None, 1)
        assert self.drawer(b"open") == b"OK", "open"
        written = wait_until("the open report on the gadget", 20,
                             lambda: (self.board.get(HID_OUT) or b"")[reports:], interval=0.5)
        assert written.split(b"\n")[0].startswith(b"01"), "reports written to the drawer: %r" % written
        self.drawer_status(b"open", 5)

    def conf(self):
        return self.board.get(STATE + "/tillpod.conf")

    def enrolments(self):
        return [r for r in self.cloud.requests() if r["method"] == "POST" and r["path"].endswith("/peripherals")]

    def unit_ok(self):
        unit = self.board.unit()
        assert unit.get("ActiveState") == "active", "tillpod.service: %s" % unit
        return unit

    # --- the scenarios ---

    def first_installation(self):
        """1. Installed on a board whose printer and drawer were there at boot."""
        b = self.board
        assert b.size(PRINTED) == 0, "the printer gadget printed something before the installation"
        b.run("lsusb -d 1a2b:0001 && lsusb -d 0fe6:811e")
        b.put("/root/" + self.deb_name, open(self.args.deb, "rb").read())
        started = time.monotonic()
        b.run("apt-get install -y /root/%s" % self.deb_name, timeout=600)
        self.timings.append(("apt install of the package", time.monotonic() - started))
        env = "TILLPOD_CORE_API_URL=http://10.0.2.2:%d/api\n" % self.cloud.port
        b.put(STATE + "/.env", env.encode())
        b.run("chown root:tillpod %s/.env && chmod 0640 %s/.env" % (STATE, STATE))
        b.run("systemctl restart tillpod", timeout=180)
        tillpods = wait_until("the registration", 120, lambda: self.cloud.tillpods(), interval=1)
        assert len(tillpods) == 1, "registrations: %s" % tillpods
        self.tillpod_id = tillpods[0]["tillpodId"]
        self.code = tillpods[0]["activationCode"]
        self.wait_printed(0, activation_receipt(self.code), timeout=180)
        unit = self.unit_ok()
        assert self.code in unit.get("StatusText", ""), "status line: %r" % unit.get("StatusText")
        _, status = b.run("SYSTEMD_COLORS=0 systemctl status --no-pager tillpod", check=False)
        assert 'Status: "' in status and self.code in status, "systemctl status: %s" % status

    def reboot_before_attachment(self):
        """4. Rebooted after the receipt, before the operator typed the code."""
        self.timings.append(("boot (systemctl reboot)", self.board.reboot()))
        self.cloud.attach(self.code)
        # Nothing was replugged: the printer the tillpod took up at start
        # brought the attachment, and both devices are served.
        self.served(timeout=TOKEN_ERRORS * 10 + 180)
        unit = self.unit_ok()
        assert unit.get("StatusText", "").startswith("Serving"), "status line: %r" % unit.get("StatusText")
        conf = self.conf().decode()
        assert "TILLPOD_CONNECTION_STRING=amqp://" in conf, "tillpod.conf: %s" % conf

    def cloud_errors_while_waiting(self):
        """6 (part): the token call answered 500 for two minutes while the tillpod waited."""
        calls = [r for r in self.cloud.requests() if r["path"].endswith("/tillpods/%d" % self.tillpod_id)]
        assert len(calls) > TOKEN_ERRORS, "token calls: %d" % len(calls)
        span = calls[TOKEN_ERRORS - 1]["at"] - calls[0]["at"]
        assert span >= 100, "the errors lasted %.0f s" % span
        unit = self.unit_ok()
        assert unit.get("NRestarts") == "0", "restarts: %s" % unit.get("NRestarts")
        _, log = self.board.run("journalctl -b -u tillpod --no-pager -o cat", check=False)
        assert "polling goes on" in log, "the journal does not tell of the failed polls"
        self.figures.append("token errors: %d answers of 500 over %.0f s" % (TOKEN_ERRORS, span))

    def attachment(self):
        """2. Enrolled once, in tillpod.conf, printing and the drawer through the broker."""
        enrolled = self.enrolments()
        kinds = sorted(r["body"] for r in enrolled)
        assert len(enrolled) == 2, "enrolments: %s" % kinds
        conf = self.conf().decode()
        line = [x for x in conf.splitlines() if x.startswith("TILLPOD_PERIPHERALS=")]
        assert line and "0fe6811e" in line[0].replace("-", "") and "1a2b0001" in line[0].replace("-", ""), \
            "tillpod.conf: %s" % conf
        _, queues = self.board.run("lpstat -v")
        assert PRINTER in queues and "usb://" in queues, "CUPS queues: %s" % queues
        self.print_through_broker(bytes(range(256)) + b"\x1b\x40board test\n\x1d\x56\x00")
        self.drawer_opens(first=True)
        self.one_consumer_each()

    def replug_drawer(self):
        """5. The drawer unplugged and plugged again; then plugged in after the start."""
        b = self.board
        b.run("board-gadgets unplug drawer")
        wait_until("the drawer gone", 30, lambda: b.run("lsusb -d 1a2b:0001", check=False)[0] != 0)
        time.sleep(2)
        b.run("board-gadgets plug drawer")
        wait_until("the drawer back", 30, lambda: b.run("lsusb -d 1a2b:0001", check=False)[0] == 0)
        wait_until("the drawer answering", 60, lambda: self.drawer(b"status", 10) in (b"open", b"closed"), 2)
        self.drawer_opens()
        self.one_consumer_each()
        pid = self.unit_ok()["MainPID"]
        b.run("board-gadgets unplug drawer")
        b.run("systemctl restart tillpod", timeout=120)
        self.restarted()
        self.served(("main", PRINTER))
        b.run("board-gadgets plug drawer")
        wait_until("the drawer served after its arrival", 90,
                   lambda: self.broker.consumers(self.queue(DRAWER)) == 1 and
                   self.drawer(b"status", 10) in (b"open", b"closed"), 2)
        self.drawer_opens()
        self.one_consumer_each()
        assert self.unit_ok()["MainPID"] != pid

    def sandbox(self):
        """7. The sandbox as systemd enforces it; the stop."""
        b = self.board
        unit = self.unit_ok()
        pid = unit["MainPID"]
        _, status = b.run("grep -E '^(CapEff|CapBnd|NoNewPrivs)' /proc/%s/status" % pid)
        fields = dict(line.split(":\t") for line in status.splitlines())
        assert int(fields["CapEff"], 16) == 1 << 13, "capabilities: %s" % fields  # CAP_NET_RAW only
        assert fields["NoNewPrivs"].strip() == "1"
        # The service's own view of the file system, as its own user.
        enter = "nsenter -t %s -m -S $(id -u tillpod) -G $(id -g tillpod) -- sh -c" % pid
        b.run("%s 'echo probe > %s/sandbox-probe && rm %s/sandbox-probe'" % (enter, STATE, STATE))
        for path in ("/etc/sandbox-probe", "/usr/local/sandbox-probe", "/var/lib/sandbox-probe",
                     "/var/cache/sandbox-probe", "/root/sandbox-probe", "/home/sandbox-probe"):
            rc, out = b.run("%s 'echo probe > %s' 2>&1" % (enter, path), check=False)
            assert rc != 0, "the service could write %s" % path
        # What it reaches: the drawer's USB node (hidapi-libusb), the device
        # events (a replug), lpr and ping (it is serving, so the probe answered).
        self.drawer_opens()
        self.print_through_broker(b"\x1b\x40sandbox\n")
        assert unit.get("StatusText", "").startswith("Serving"), unit.get("StatusText")
        started = time.monotonic()
        b.run("systemctl stop tillpod", timeout=60)
        took = time.monotonic() - started
        stopped = b.unit()
        assert stopped.get("ExecMainStatus") == "0" and stopped.get("Result") == "success", "stop: %s" % stopped
        assert took < 20, "the stop took %.1f s" % took
        self.figures.append("systemctl stop: %.1f s" % took)
        b.run("systemctl start tillpod", timeout=120)
        self.restarted()
        self.served()

    def footprint(self):
        """9. RSS and threads on armhf while serving three queues."""
        self.served()
        pid = self.unit_ok()["MainPID"]
        _, status = self.board.run("grep -E '^(VmRSS|VmHWM|Threads)' /proc/%s/status" % pid)
        fields = {k: v.strip() for k, v in (line.split(":", 1) for line in status.splitlines())}
        self.figures.append("armhf footprint serving 3 queues: RSS %s (peak %s), %s threads" % (
            fields["VmRSS"], fields["VmHWM"], fields["Threads"]))

    def receipts_per_minute(self):
        before = self.board.size(PRINTED)
        receipts = [receipt(n) for n in range(20)]
        started = time.monotonic()
        for r in receipts:
            reply = self.ask(PRINTER, r, 90)
            assert reply is not None and not reply.startswith(b"ERROR"), "receipt answered %r" % reply
        expected = b"".join(receipts)
        wait_until("20 receipts on the gadget", 120, lambda: self.board.size(PRINTED) >= before + len(expected))
        took = time.monotonic() - started
        time.sleep(1.5)
        assert self.board.get(PRINTED)[before:] == expected, "the receipts came out different"
        self.figures.append("20 receipts of %d bytes in %.1f s: %.0f receipts per minute" % (
            len(receipts[0]), took, 20 * 60 / took))

    def broker_outage(self):
        """6 (part): the broker stopped for a minute, then back."""
        restarts = self.unit_ok()["NRestarts"]
        self.broker.stop()
        time.sleep(60)
        self.broker.start()
        self.served(timeout=120)
        self.drawer_opens()
        self.print_through_broker(b"\x1b\x40after the outage\n")
        assert self.unit_ok()["NRestarts"] == restarts

    def after_boot(self, conf, enrolled):
        self.served(timeout=240)
        assert self.conf() == conf, "tillpod.conf changed"
        assert len(self.enrolments()) == enrolled, "enrolled again"
        self.drawer_opens()
        self.print_through_broker(b"\x1b\x40after the boot\n")

    def reboot(self):
        """3. systemctl reboot, then a hard reset (with the reachability host silent at that boot)."""
        conf, enrolled = self.conf(), len(self.enrolments())
        self.timings.append(("boot (systemctl reboot)", self.board.reboot()))
        self.restarted()
        self.after_boot(conf, enrolled)
        self.silence_at_next_boot()
        self.timings.append(("boot (hard reset)", self.board.hard_reset()))
        self.after_boot(conf, enrolled)

    def silence_at_next_boot(self):
        # ping to 10.0.2.2 dropped (and logged) for the first 20 s of the tillpod's start.
        self.board.put("/etc/board-silent-host.nft", (
            "table ip board_silent {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
            "  ip daddr 10.0.2.2 ip protocol icmp log prefix \"board-silent \" drop\n }\n}\n").encode())
        self.board.put("/etc/systemd/system/board-silent-host.service", (
            "[Unit]\nDescription=The reachability host silent for %d s\nAfter=network-online.target\n"
            "Before=tillpod.service\n[Service]\nExecStartPre=/usr/sbin/nft -f /etc/board-silent-host.nft\n"
            "ExecStart=/bin/sh -c 'sleep %d; exec /usr/sbin/nft delete table ip board_silent'\n"
            "[Install]\nWantedBy=multi-user.target\n" % (SILENT_SECONDS, SILENT_SECONDS)).encode())
        self.board.run("systemctl daemon-reload && systemctl enable board-silent-host.service && sync")

    def silent_host_at_boot(self):
        """6 (part): the reachability host silent for 20 s at the last boot."""
        _, kernel = self.board.run("journalctl -k -b --no-pager -o cat | grep -c board-silent", check=False)
        assert int(kernel.strip() or 0) > 0, "no ping was dropped at boot"
        unit = self.unit_ok()
        assert unit["NRestarts"] == "0", unit
        self.figures.append("pings dropped at boot: %s" % kernel.strip())
        self.board.run("systemctl disable board-silent-host.service")

    def upgrade_remove_purge(self):
        """8. Upgrade to a higher version, then remove and purge."""
        b = self.board
        work = os.path.join(self.args.work, "upgrade")
        subprocess.run(["rm", "-rf", work], check=True)
        subprocess.run(["dpkg-deb", "-R", self.args.deb, work], check=True)
        control = os.path.join(work, "DEBIAN/control")
        text = open(control).read()
        version = [x.split(": ", 1)[1] for x in text.splitlines() if x.startswith("Version: ")][0]
        newer = version + "+board1"
        open(control, "w").write(text.replace("Version: " + version, "Version: " + newer))
        deb = os.path.join(self.args.work, "tillpod_%s_armhf.deb" % newer)
        subprocess.run(["dpkg-deb", "-Zxz", "-b", work, deb], check=True, stdout=subprocess.DEVNULL)
        conf, env = self.conf(), b.get(STATE + "/.env")
        pid = self.unit_ok()["MainPID"]
        b.put("/root/" + os.path.basename(deb), open(deb, "rb").read())
        b.run("apt-get install -y /root/%s" % os.path.basename(deb), timeout=600)
        _, installed = b.run("dpkg-query -W -f '${Version}' tillpod")
        assert installed == newer, "installed: %s" % installed
        self.restarted()
        self.served()
        unit = self.unit_ok()
        assert unit["MainPID"] != pid, "the tillpod was not restarted"
        # The running program is the file the upgrade installed.
        _, same = b.run("[ \"$(stat -L -c %%i /proc/%s/exe)\" = \"$(stat -c %%i /usr/bin/tillpod)\" ] && echo same"
                        % unit["MainPID"], check=False)
        assert same.strip() == "same", "the running program is not the installed one"
        assert self.conf() == conf and b.get(STATE + "/.env") == env, "state changed by the upgrade"
        b.run("apt-get remove -y tillpod", timeout=300)
        b.run("test -f %s/tillpod.conf && test -f %s/.env" % (STATE, STATE))
        assert self.conf() == conf
        assert b.run("pgrep -x tillpod", check=False)[0] != 0, "tillpod runs after its removal"
        b.run("apt-get purge -y tillpod", timeout=300)
        assert b.run("test -e %s" % STATE, check=False)[0] != 0, "%s is left after the purge" % STATE

    # --- the table ---

    def scenario(self, label, work):
        started = time.monotonic()
        try:
            work()
            ok, why = True, ""
        except BoardDown as e:
            ok, why = False, "the board is down: %s" % e
        except Exception as e:  # a failed check or a peer's error: reported, the table goes on
            ok, why = False, "%s: %s" % (type(e).__name__, e)
        took = time.monotonic() - started
        self.results.append((label, ok))
        print("%s  %-62s %6.1f s" % ("PASS" if ok else "FAIL", label, took), flush=True)
        if not ok:
            print("      " + why, flush=True)
            if os.environ.get("BOARD_TEST_TRACE"):
                traceback.print_exc()
            try:
                print("      the board's journal:\n" + "\n".join(
                    "        " + line for line in self.board.journal().splitlines()), flush=True)
            except Exception as e:
                print("      (the board's journal could not be read: %s)" % e, flush=True)
        return ok

    def run(self):
        started = time.monotonic()
        self.broker.start()
        self.timings.append(("broker start", time.monotonic() - started))
        self.cloud = Cloud(self.args.root, self.args.work,
                           "amqp://guest:guest@10.0.2.2:%d/%%2f" % self.args.broker_port,
                           ["token=error500*%d" % TOKEN_ERRORS])
        self.board.fresh_disk()
        self.timings.append(("boot (first)", self.board.start()))
        s = self.scenario
        if s("1 first installation, devices plugged in at boot", self.first_installation):
            if s("4 reboot before the attachment", self.reboot_before_attachment):
                s("6a cloud answering 500 for 2 min while waiting", self.cloud_errors_while_waiting)
                attached = s("2 attachment: enrolment, print, drawer", self.attachment)
                s("5 drawer unplugged and plugged; plugged after start", self.replug_drawer)
                s("7 sandbox, stop", self.sandbox)
                s("9 footprint on armhf", self.footprint)
                if attached:
                    s("   receipts per minute", self.receipts_per_minute)
                s("6b broker stopped for a minute", self.broker_outage)
                if s("3 systemctl reboot and hard reset", self.reboot):
                    s("6c reachability host silent for 20 s at boot", self.silent_host_at_boot)
                s("8 upgrade, remove, purge", self.upgrade_remove_purge)
        for label, took in self.timings:
            print("# %s: %.1f s" % (label, took))
        for figure in self.figures:
            print("# " + figure)
        return all(ok for _, ok in self.results)

    def close(self):
        try:
            self.board.run("sync; systemctl --no-block poweroff", timeout=10, check=False)
            self.board.wait_ended(60)
        except Exception:
            pass
        self.board.kill()
        if self.cloud:
            self.cloud.close()
        self.broker.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--broker-port", type=int, default=5791)
    args = parser.parse_args()
    # Stopped from outside: everything started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    day = Day(args)
    try:
        ok = day.run()
    except Exception as e:
        print("FAIL  the board test could not run: %s: %s" % (type(e).__name__, e), flush=True)
        traceback.print_exc()
        ok = False
    finally:
        day.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
