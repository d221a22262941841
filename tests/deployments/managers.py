# SPDX-License-Identifier: MIT
"""How each toolkit Manager is started: (folder, port) -> (command line, environment)."""
import os
import subprocess
import sys

from servers import HERE

GSOAP_MANAGER = os.environ.get("QUORIX_GSOAP_MANAGER", "")


def python_with(module):
    """A Python that imports module: Debian's packages are for Debian's own interpreter, which a
    virtual environment or another Python on the PATH may hide."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import " + module], capture_output=True).returncode == 0:
            return python
    raise RuntimeError("no Python here imports %s (scripts/deps installs it)" % module)


def script(module, name, *args):
    def start(folder, port):
        return [python_with(module), os.path.join(HERE, name), *args, str(port)], {
            "PYTHONDONTWRITEBYTECODE": "1"}
    return start


def node(*args):
    def start(folder, port):
        return ["node", os.path.join(HERE, "node_manager.js"), str(port), *args], {}
    return start


def gsoap(*args):
    def start(folder, port):
        if not GSOAP_MANAGER:
            raise RuntimeError("the gSOAP Manager was not built: CMake found no soapcpp2 and "
                               "gsoap++ (scripts/deps installs gsoap and libgsoap-dev)")
        return [GSOAP_MANAGER, str(port), *args], {}
    return start


MANAGERS = {
    "gsoap": gsoap(),
    "gsoap-lenient": gsoap("lenient"),
    "spyne-wsgiref": script("spyne", "spyne_manager.py", "wsgiref"),
    "spyne-twisted": script("spyne, twisted", "spyne_manager.py", "twisted"),
    "aiohttp": script("aiohttp", "aiohttp_manager.py"),
    "node": node(),
    "node-lenient": node("lenient"),
    "node-lenient-halfopen": node("lenient", "halfopen"),
}
