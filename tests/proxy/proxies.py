# SPDX-License-Identifier: MIT
"""Real nginx, haproxy and tinyproxy on loopback for the tests: each one in a temporary folder of its own,
from a configuration template beside this file, run as the current user with its pid file, logs
and temporary files in that folder, and stopped afterwards whatever happened."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from support import die_with_parent, free_port, stop_group, wait_listening  # noqa: E402

NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
TINYPROXY = shutil.which("tinyproxy") or shutil.which("tinyproxy", path="/usr/sbin:/sbin")
OPENSSL = shutil.which("openssl")
# Debian builds the stream module as a module of its own (libnginx-mod-stream).
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def render(template, values, without=None):
    """The template with its placeholders filled; without names a directive left out."""
    with open(os.path.join(HERE, template)) as f:
        text = f.read()
    if without:
        text = "".join(line for line in text.splitlines(True) if without not in line)
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    if "@" in text.replace("@@", ""):
        raise ValueError("%s: a placeholder is left: %s" % (template, text))
    return text


class Proxy:
    """One proxy process listening on 127.0.0.1:port and forwarding to manager.

    kind is "nginx", "haproxy" or "tinyproxy" (a forward proxy); template names the configuration file beside this module;
    values fill its placeholders besides LISTEN, MANAGER, DIR and USER; without leaves out the
    lines of the template that name it."""

    def __init__(self, kind, template, manager, without=None, **values):
        if {"nginx": NGINX, "haproxy": HAPROXY, "tinyproxy": TINYPROXY}[kind] is None:
            raise RuntimeError("%s is not installed (scripts/deps installs it)" % kind)
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="quorix-proxy-")
        for attempt in range(5):
            self.port = free_port()
            self.address = "127.0.0.1:%d" % self.port
            self._start(template, manager, values, without)
            if wait_listening(self.process, self.port):
                return
            self.stop(remove=False)
        log = self.log()
        shutil.rmtree(self.dir, True)
        raise RuntimeError("%s did not start:\n%s" % (kind, log))

    def _start(self, template, manager, values, without):
        values = dict(values, LISTEN=self.address, PORT=str(self.port), MANAGER=manager,
                      DIR=self.dir)
        # Only a master process started by root switches users; it is told to stay root.
        values["USER"] = "user root;" if os.geteuid() == 0 and self.kind == "nginx" else ""
        values["LOAD_STREAM"] = ("load_module %s;" % STREAM_MODULE
                                 if os.path.exists(STREAM_MODULE) else "")
        config = os.path.join(self.dir, "proxy.conf")
        with open(config, "w") as f:
            f.write(render(template, values, without))
        self.output = open(os.path.join(self.dir, "output.log"), "ab")
        if self.kind == "nginx":
            command = [NGINX, "-p", self.dir + "/", "-c", config, "-e", self.dir + "/error.log",
                       "-g", "daemon off;"]
        elif self.kind == "tinyproxy":
            command = [TINYPROXY, "-d", "-c", config]
        else:
            command = [HAPROXY, "-f", config, "-db", "-p", os.path.join(self.dir, "haproxy.pid")]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        preexec_fn=die_with_parent)

    def log(self):
        """What the proxy wrote: its output and, for nginx, its error log."""
        text = ""
        for name in ("output.log", "error.log", "tinyproxy.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, encoding="latin-1") as f:
                    text += f.read()
        return text

    def stop(self, remove=True):
        stop_group(self.process)
        self.output.close()
        if remove:
            shutil.rmtree(self.dir, True)
