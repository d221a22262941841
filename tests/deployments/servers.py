# SPDX-License-Identifier: MIT
"""Real servers on loopback for the deployment tests: each one a process group of its own on a
free port, with its configuration written into a temporary folder of its own at start, and
ended (with the folder removed) at stop whatever happened."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from support import die_with_parent, free_port, stop_group, wait_listening  # noqa: E402

SBIN = "/usr/sbin:/sbin:" + os.environ.get("PATH", "")


def program(name):
    return shutil.which(name, path=SBIN)


def template(name, **values):
    """The configuration file name beside this module with its @KEY@ placeholders filled."""
    with open(os.path.join(HERE, "configs", name)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    if "@" in text.replace("@@", ""):
        raise ValueError("%s: a placeholder is left:\n%s" % (name, text))
    return text


class Server:
    """One server listening on 127.0.0.1:port. start(folder, port) writes what the server needs
    into the folder and returns its command line and environment additions."""

    def __init__(self, name, start, timeout=20):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="quorix-deploy-")
        # Servers started as root that switch to their own user (Varnish, Squid) reach their files
        # through this folder.
        os.chmod(self.dir, 0o777)
        for attempt in range(5):
            self.port = free_port()
            self.address = "127.0.0.1:%d" % self.port
            try:
                command, env = start(self.dir, self.port)
            except BaseException:
                shutil.rmtree(self.dir, True)
                raise
            self.output = open(os.path.join(self.dir, "output.log"), "ab")
            self.process = subprocess.Popen(
                command, cwd=self.dir, env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=die_with_parent)
            if wait_listening(self.process, self.port, timeout):
                return
            self.stop(remove=False)
        log = self.log()
        shutil.rmtree(self.dir, True)
        raise RuntimeError("%s did not start:\n%s" % (name, log))

    def log(self):
        """Everything the server wrote into its folder's logs."""
        text = ""
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.dir, name), encoding="latin-1") as f:
                    text += "== %s\n%s" % (name, f.read())
        return text

    def stop(self, remove=True):
        stop_group(self.process)
        self.output.close()
        if remove:
            shutil.rmtree(self.dir, True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
