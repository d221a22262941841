# SPDX-License-Identifier: MIT
"""Calls in flight from asyncio: 1,000 awaits of Session.request_async gathered on one loop,
against the demo Manager answering after 100 ms, as the benchmark's table of calls in flight runs
them in C. Prints calls a second, the spread of the calls' times and the threads the calls made
(none is wanted). bench/run runs it with the built library and demo Manager:

    python3 bench/in_flight.py LIBRARY DEMO_MANAGER [--brief]
"""
import asyncio
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import quorix  # noqa: E402

CALLS = 1000
DELAY_MS = 100


def request(server):
    return ('<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixrequest>'
            '<user sid=""/><client origin="bench" host="bench-host.example"/>'
            '<server host="%s"/><service name="orders" entrypoint="query"/>'
            '<requestdata format="xml"><item code="A1000" qty="1">widget &amp; part 0</item>'
            '</requestdata></quorixrequest></vorel>' % server)


async def one_round(session, document, expected):
    async def timed():
        start = time.monotonic()
        reply = await session.request_async(document)
        return time.monotonic() - start, reply == expected

    threads = threading.active_count()
    start = time.monotonic()
    outcomes = await asyncio.gather(*(timed() for _ in range(CALLS)))
    seconds = time.monotonic() - start
    made = threading.active_count() - threads
    return seconds, [t for t, _ in outcomes], sum(1 for _, ok in outcomes if not ok), made


def main():
    library, demo = sys.argv[1], sys.argv[2]
    rounds = 1 if "--brief" in sys.argv[3:] else 3
    manager = subprocess.Popen([demo, "--listen", "127.0.0.1:0", "--delay", str(DELAY_MS)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        address = "127.0.0.1:%d" % int(manager.stdout.readline())
        document = request(address)
        with quorix.Client(library), quorix.Session(library, timeout=30) as session:
            expected = session.request(document)
            # A first round unmeasured: the Session makes its library sessions, the demo Manager
            # its threads.
            asyncio.run(one_round(session, document, expected))
            results = [asyncio.run(one_round(session, document, expected)) for _ in range(rounds)]
    finally:
        manager.terminate()
        manager.wait()
    rates = sorted(CALLS / seconds for seconds, _, _, _ in results)
    times = sorted(t for _, ts, _, _ in results for t in ts)
    failed = sum(f for _, _, f, _ in results)
    made = max(m for _, _, _, m in results)
    print("%6d  %-34s %8.0f (%6.0f-%6.0f) %9.1f %9.1f   threads made: %d%s" % (
        CALLS, "python asyncio, request_async", rates[len(rates) // 2], rates[0], rates[-1],
        times[len(times) // 2] * 1000, times[min(len(times) - 1, int(0.99 * len(times)))] * 1000,
        made, "  FAILED CALLS" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
