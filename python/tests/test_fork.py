# SPDX-License-Identifier: MIT
"""multiprocessing with the fork start method while other threads of the parent are inside calls:
every child's own calls work, and none hangs. It runs in a fresh Python process, because the
library can be started only once per process."""
import os
import subprocess
import sys
import textwrap
import unittest

from support import DemoManager

CHILDREN = 20

SCRIPT = """
import multiprocessing, os, sys, threading, time
import quorix
from support import request

address, children = sys.argv[1], int(sys.argv[2])
client = quorix.Client(timeout=10).__enter__()
stop = threading.Event()
failures = []

def caller():
    while not stop.is_set():
        try:
            client.request(request(address, "<m>parent</m>"))
        except quorix.QuorixError as e:
            failures.append(e)

def child(number):
    marker = "<m>child-%d</m>" % number
    ok = all(marker in client.request(request(address, marker)) for _ in range(2))
    os._exit(0 if ok else 1)

callers = [threading.Thread(target=caller) for _ in range(4)]
for t in callers:
    t.start()
time.sleep(0.05)
context = multiprocessing.get_context("fork")
processes = []
for number in range(children):
    p = context.Process(target=child, args=(number,))
    p.start()
    processes.append(p)
    time.sleep(0.005)
deadline = time.monotonic() + 30
hung = failed = 0
for p in processes:
    p.join(max(0.0, deadline - time.monotonic()))
    if p.is_alive():
        p.kill()
        p.join()
        hung += 1
    elif p.exitcode != 0:
        failed += 1
stop.set()
for t in callers:
    t.join()
client.close()
print(hung, failed, len(failures))
"""


class ForkTest(unittest.TestCase):
    def test_children_forked_while_threads_call(self):
        manager = DemoManager()
        try:
            here = os.path.dirname(os.path.abspath(__file__))
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(
                [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
            r = subprocess.run(
                [sys.executable, "-c", textwrap.dedent(SCRIPT), manager.address, str(CHILDREN)],
                env=env, capture_output=True, text=True, timeout=120)
        finally:
            self.assertEqual(manager.stop(), 0)
        self.assertEqual(r.returncode, 0, r.stderr)
        # hung children, failed children, failed calls of the parent
        self.assertEqual(r.stdout.split(), ["0", "0", "0"], r.stderr)


if __name__ == "__main__":
    unittest.main()
