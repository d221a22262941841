# SPDX-License-Identifier: MIT
"""The demo Manager for the binding's tests, on 127.0.0.1 with a port the system picks."""
import os
import signal
import subprocess
import tempfile

DEMO_MANAGER = os.environ.get("QUORIX_DEMO_MANAGER", "quorix-demo-manager")


class DemoManager:
    def __init__(self, *args):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([DEMO_MANAGER, "--listen", "127.0.0.1:0", *args],
                                        stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the demo Manager printed no port: %r" % line)
        self.address = "127.0.0.1:%d" % int(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()
        return self.process.returncode


def request(server, data, fmt="xml"):
    return ('<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixrequest>'
            '<user sid=""/><client origin="" host="py"/><server host="%s"/>'
            '<service name="python" entrypoint="echo"/><requestdata format="%s">%s</requestdata>'
            '</quorixrequest></vorel>' % (server, fmt, data))
