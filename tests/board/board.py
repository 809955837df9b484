"""The emulated board and the host's peers that the board test drives.

Board: qemu-system-arm booting the cached image on a copy of its disk, reached
through the board agent (tests/board/guest/board-agent) on a forwarded port.
Broker: a private RabbitMQ node on the host's loopback. Cloud: the project's
cloud simulator. The guest reaches both at 10.0.2.2 (qemu's user-mode network).
"""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
import uuid

import pika


class BoardDown(Exception):
    pass


def wait_until(what, timeout, probe, interval=1.0):
    """probe()'s first true value within timeout seconds; raises otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("%s: not within %d s" % (what, timeout))
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Board:
    def __init__(self, image_dir, work, console_prefix):
        self.image_dir = image_dir
        self.work = work
        self.disk = os.path.join(work, "rootfs.img")
        self.console_prefix = console_prefix
        self.agent_port = free_port()
        self.qemu = None
        self.boots = 0

    def fresh_disk(self):
        subprocess.run(["cp", "--sparse=always", os.path.join(self.image_dir, "rootfs.img"), self.disk], check=True)

    def start(self):
        """Boots the board; returns the seconds until the agent answered."""
        self.boots += 1
        console = "%s-%d.log" % (self.console_prefix, self.boots)
        started = time.monotonic()
        self.qemu = subprocess.Popen([
            "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-smp", "2",
            "-kernel", os.path.join(self.image_dir, "vmlinuz"),
            "-initrd", os.path.join(self.image_dir, "initrd.gz"),
            "-append", "console=ttyAMA0 panic=-1",
            "-drive", "file=%s,format=raw,if=none,id=d0" % self.disk,
            "-device", "virtio-blk-device,drive=d0",
            "-netdev", "user,id=n0,hostfwd=tcp:127.0.0.1:%d-:7000" % self.agent_port,
            "-device", "virtio-net-device,netdev=n0",
            "-display", "none", "-monitor", "none", "-serial", "file:" + console, "-no-reboot",
        ], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(console + ".qemu", "w"))

        def answers():
            if self.qemu.poll() is not None:
                raise BoardDown("qemu ended during boot (status %s); console: %s" % (self.qemu.returncode, console))
            try:
                return self.run("systemctl is-system-running", timeout=20, check=False)[1].strip() in (
                    "running", "degraded")
            except (OSError, BoardDown):
                return False

        wait_until("the board's boot", 420, answers, interval=2)
        return time.monotonic() - started

    def wait_ended(self, timeout):
        try:
            self.qemu.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the board did not shut down within %d s" % timeout)

    def reboot(self):
        """systemctl reboot (qemu ends: -no-reboot), then a boot on the same disk."""
        try:
            self.run("systemctl --no-block reboot", timeout=30)
        except BoardDown:
            pass  # the agent may be stopped before it answers
        self.wait_ended(180)
        return self.start()

    def hard_reset(self):
        """The power cut: qemu killed, no shutdown; then a boot on the same disk."""
        self.kill()
        return self.start()

    def kill(self):
        if self.qemu and self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait(30)

    def _exchange(self, header, payload, timeout):
        try:
            with socket.create_connection(("127.0.0.1", self.agent_port), timeout=10) as s:
                s.settimeout(timeout + 15)
                s.sendall(header + payload)
                head = b""
                while not head.endswith(b"\n"):
                    chunk = s.recv(1)
                    if not chunk:
                        raise BoardDown("the board agent closed the connection")
                    head += chunk
                status, length = (int(x) for x in head.split())
                data = bytearray()
                while len(data) < length:
                    chunk = s.recv(min(65536, length - len(data)))
                    if not chunk:
                        raise BoardDown("the board agent's answer was cut short")
                    data += chunk
                return status, bytes(data)
        except (socket.timeout, ConnectionError) as e:
            raise BoardDown("the board agent: %s" % e)

    def run(self, command, timeout=60, check=True):
        """(status, output) of a shell command on the board, as root."""
        data = command.encode()
        status, out = self._exchange(b"RUN %d %d\n" % (timeout, len(data)), data, timeout)
        text = out.decode("utf-8", errors="replace")
        if check and status != 0:
            raise AssertionError("on the board, `%s` ended with status %d: %s" % (command, status, text[-2000:]))
        return status, text

    def put(self, path, data):
        status, out = self._exchange(b"PUT %d %s\n" % (len(data), path.encode()), data, 60)
        if status != 0:
            raise AssertionError("copying %s to the board: %s" % (path, out.decode(errors="replace")))

    def get(self, path):
        status, out = self._exchange(b"GET %s\n" % path.encode(), b"", 60)
        if status != 0:
            return None
        return out

    def size(self, path):
        status, out = self.run("stat -c %%s %s 2>/dev/null || echo 0" % path, check=False)
        return int(out.strip() or 0)

    def unit(self, name="tillpod"):
        _, out = self.run("systemctl show %s -p ActiveState -p SubState -p Result -p StatusText -p NRestarts "
                          "-p MainPID -p ExecMainStatus" % name)
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self, lines=60):
        _, out = self.run("journalctl -b --no-pager -o short-monotonic -u tillpod -n %d; echo ---; "
                          "journalctl -b --no-pager -o short-monotonic -n 25" % lines, check=False, timeout=60)
        return out


class Broker:
    """A private RabbitMQ node (as the project's test fixtures start it)."""

    def __init__(self, work, port):
        self.dir = os.path.join(work, "rabbitmq")
        self.port = port
        self.node = "tillpod-board-%d@localhost" % port
        os.makedirs(os.path.join(self.dir, "home"), exist_ok=True)
        with open(os.path.join(self.dir, "rabbitmq.conf"), "w") as f:
            f.write("loopback_users = none\nlog.console = false\n")
        open(os.path.join(self.dir, "env"), "w").close()
        with open(os.path.join(self.dir, "plugins"), "w") as f:
            f.write("[].\n")
        self.env = dict(os.environ, HOME=os.path.join(self.dir, "home"), RABBITMQ_NODENAME=self.node,
                        RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_NODE_PORT=str(port),
                        RABBITMQ_DIST_PORT=str(port + 20000),
                        RABBITMQ_MNESIA_BASE=os.path.join(self.dir, "mnesia"),
                        RABBITMQ_LOG_BASE=os.path.join(self.dir, "log"),
                        RABBITMQ_CONFIG_FILE=os.path.join(self.dir, "rabbitmq"),
                        RABBITMQ_CONF_ENV_FILE=os.path.join(self.dir, "env"),
                        RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(self.dir, "plugins"),
                        RABBITMQ_PID_FILE=os.path.join(self.dir, "rabbit.pid"))
        self.process = None
        self.epmd_before = self._epmd_pids()

    @staticmethod
    def _epmd_pids():
        pids = set()
        for comm in glob.glob("/proc/[0-9]*/comm"):
            try:
                if open(comm).read().strip() == "epmd":
                    pids.add(int(comm.split("/")[2]))
            except OSError:
                pass
        return pids

    def start(self):
        self.process = subprocess.Popen(["/usr/lib/rabbitmq/bin/rabbitmq-server"], env=self.env,
                                        stdout=open(os.path.join(self.dir, "server.out"), "a"),
                                        stderr=subprocess.STDOUT, start_new_session=True)
        wait_until("the broker", 90, self._answers)

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError("rabbitmq-server ended (status %s)" % self.process.returncode)
        try:
            pika.BlockingConnection(self.parameters()).close()
            return True
        except Exception:
            return False

    def parameters(self):
        return pika.ConnectionParameters("127.0.0.1", self.port, "/", pika.PlainCredentials("guest", "guest"),
                                         socket_timeout=10, blocked_connection_timeout=30)

    def stop(self):
        if self.process is None:
            return
        subprocess.run(["/usr/lib/rabbitmq/bin/rabbitmqctl", "-n", self.node, "shutdown"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(10)
        self.process = None

    def close(self):
        self.stop()
        for pid in self._epmd_pids() - self.epmd_before:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass

    def consumers(self, queue):
        """The queue's consumer count, or None when it does not exist."""
        try:
            connection = pika.BlockingConnection(self.parameters())
        except Exception:
            return None
        try:
            return connection.channel().queue_declare(queue, passive=True).method.consumer_count
        except Exception:
            return None
        finally:
            try:
                connection.close()
            except Exception:
                pass

    def request(self, queue, body, timeout=30):
        """The reply's body to one request on queue (None when none came in time)."""
        connection = pika.BlockingConnection(self.parameters())
        try:
            channel = connection.channel()
            reply_to = channel.queue_declare("", exclusive=True).method.queue
            correlation = uuid.uuid4().hex
            channel.basic_publish("", queue, body, pika.BasicProperties(reply_to=reply_to, correlation_id=correlation))
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                method, properties, reply = channel.basic_get(reply_to, auto_ack=True)
                if method is not None and properties.correlation_id == correlation:
                    return reply
                connection.process_data_events(time_limit=0.2)
            return None
        finally:
            try:
                connection.close()
            except Exception:
                pass


class Cloud:
    """The cloud simulator on the host's loopback."""

    def __init__(self, root, work, connection_string, misbehave):
        self.port_file = os.path.join(work, "cloud.port")
        self.log = open(os.path.join(work, "cloud.log"), "a")
        args = ["/usr/bin/python3", os.path.join(root, "tools/cloud_simulator/cloud_simulator.py"), "--port", "0",
                "--port-file", self.port_file, "--connection-string", connection_string]
        for m in misbehave:
            args += ["--misbehave", m]
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.port = int(wait_until("the cloud simulator", 30, self._port, interval=0.2))

    def _port(self):
        try:
            return open(self.port_file).read().strip()
        except OSError:
            return None

    def _call(self, path, body=None):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                         data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def tillpods(self):
        return self._call("/operator/tillpods")

    def requests(self):
        return self._call("/operator/requests")

    def attach(self, code):
        return self._call("/operator/attach", {"activationCode": code})

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
