# SPDX-License-Identifier: MIT
"""Shared helpers of the tool tests: the built programs, a demo Manager on a free port, and
running the client in a private working folder and TMPDIR that must stay empty."""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CLI = os.environ.get("QUORIX_CLI", "quorix")
DEMO_MANAGER = os.environ.get("QUORIX_DEMO_MANAGER", "quorix-demo-manager")
SOURCE_DIR = os.environ.get("QUORIX_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))


def die_with_parent():
    """For subprocess' preexec_fn: the child is ended when the test that started it dies, so that
    a test killed at its time limit leaves no server behind."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    """A loopback port that nothing listened on a moment ago (bound, then closed); a server that
    cannot bind it is started again."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(process, port, timeout=10):
    """True once the server process accepts connections on port of 127.0.0.1; False when it ended
    or timeout seconds went by first."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_group(process, timeout=10):
    """Ends a server started in a process group of its own, the whole group, so that its workers
    and children go with it: SIGTERM, then SIGKILL after timeout seconds."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


class DemoManager:
    """A quorix-demo-manager on 127.0.0.1 (or listen) with a port the system picks."""

    def __init__(self, *args, listen="127.0.0.1:0", wrapper=()):
        self.log_file = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [*wrapper, DEMO_MANAGER, "--listen", listen, *args],
            stdout=subprocess.PIPE, stderr=self.log_file, preexec_fn=die_with_parent)
        line = self.process.stdout.readline().decode()
        if not line.strip().isdigit():
            self.process.kill()
            self.process.wait()
            raise RuntimeError("the demo Manager printed no port: %r" % line)
        self.port = int(line)
        self.address = "127.0.0.1:%d" % self.port

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the Manager and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()

    def log(self):
        self.log_file.seek(0)
        return self.log_file.read().decode("latin-1")

    def wait_for_log(self, text, timeout=10):
        """True once text is in the log: a line is written just after its answer is sent."""
        end = time.monotonic() + timeout
        while text not in self.log():
            if time.monotonic() > end:
                return False
            time.sleep(0.02)
        return True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.log_file.close()


class Sandbox:
    """An empty working folder and TMPDIR for one run of a tool; run() checks that the tool
    left nothing behind in the TMPDIR."""

    def __init__(self, test):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="quorix-tools-")
        self.cwd = os.path.join(self.root, "cwd")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.cwd)
        os.mkdir(self.tmp)
        test.addCleanup(shutil.rmtree, self.root, True)

    def path(self, name):
        return os.path.join(self.cwd, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="latin-1") as f:
            f.write(text)
        return self.path(name)

    def run(self, *args, program=None, stdin=None, timeout=30):
        env = dict(os.environ, TMPDIR=self.tmp)
        result = subprocess.run([program or CLI, *args], cwd=self.cwd, env=env, input=stdin,
                                capture_output=True, timeout=timeout)
        self.test.assertEqual(os.listdir(self.tmp), [], "left files in TMPDIR")
        result.out = result.stdout.decode("latin-1")
        result.err = result.stderr.decode("latin-1")
        return result

    def files(self):
        return sorted(os.listdir(self.cwd))


def request(server, data, fmt="xml", entrypoint="echo", sid=""):
    """A request document for server ("" names none) with data in requestdata."""
    return ('<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixrequest>'
            '<user sid="%s"/><client origin="" host="tester"/><server host="%s"/>'
            '<service name="tests" entrypoint="%s"/><requestdata format="%s">%s</requestdata>'
            '</quorixrequest></vorel>' % (sid, server, entrypoint, fmt, data))

