# SPDX-License-Identifier: MIT
"""The binding against the demo Manager. The library starts once per process, so this module
shares one Client across its tests, the Sessions' included; what concerns the life of the library
runs in subprocesses (test_lifecycle.py)."""
import asyncio
import os
import socket
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import quorix
from support import DemoManager, request

manager = None
client = None


def setUpModule():
    global manager, client
    manager = DemoManager()
    client = quorix.Client(timeout=10).__enter__()


def tearDownModule():
    client.__exit__(None, None, None)
    assert manager.stop() == 0


def unreachable():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


class RequestTest(unittest.TestCase):
    def test_status(self):
        reply = client.status(manager.address)
        self.assertIsInstance(reply, str)
        self.assertIn("<quorixreply>", reply)
        # In the reply format of the last request that named one: XML before any, else another.
        self.assertIn("quorix-demo-manager 1.0.0" if "<htmldata>" in reply
                      else '<manager name="quorix-demo-manager"', reply)

    def test_memory_requests_raw_or_not(self):
        data = "<p>Caf\xe9 cr\xe8me</p>"
        cases = [
            ("xml", False, '<replydata format="xml" origin="" entrypoint="" status="ok">%s' % data),
            ("xml", True, '<?xml version="1.0" encoding="ISO-8859-1"?>%s' % data),
            ("html", True, data),
            ("plain", False, "<htmldata>&lt;p&gt;Caf\xe9 cr\xe8me&lt;/p&gt;</htmldata>"),
        ]
        for fmt, raw, expected in cases:
            with self.subTest(fmt=fmt, raw=raw):
                doc = request(manager.address, data, fmt)
                self.assertIn(expected, client.request(doc, raw=raw))
                # bytes are sent as they are
                self.assertIn(expected, client.request(doc.encode("iso-8859-1"), raw=raw))

    def test_file_requests(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "req.xml")
            with open(path, "wb") as f:
                f.write(request(manager.address, "<n>1</n>", "plain").encode("iso-8859-1"))
            self.assertEqual(client.request_file(path, raw=True), "<n>1</n>")
            self.assertIn('<replydata format="plain"', client.request_file(path))

    def test_failures_raise_with_code_name_text_and_fault(self):
        def bad_document():
            client.request(request(manager.address, "<a><b></a>"))

        cases = [
            (lambda: client.status(unreachable()), quorix.QUORIXCONNREFUSED,
             "QUORIXCONNREFUSED", "Quorix manager unavailable", "Manager unavailable."),
            (bad_document, quorix.QUORIXTRY_AGAIN, "QUORIXTRY_AGAIN", "Server error",
             "Cannot read request: the document is not well-formed."),
            (lambda: client.request_file("/nonexistent/req.xml"), quorix.QUORIXTRY_AGAIN,
             "QUORIXTRY_AGAIN", "Server error", "Cannot open request file."),
        ]
        for call, code, name, text, fault_text in cases:
            with self.subTest(name=name, fault_text=fault_text):
                with self.assertRaises(quorix.QuorixError) as caught:
                    call()
                e = caught.exception
                self.assertEqual((e.code, e.name, e.text, e.fault_text),
                                 (code, name, text, fault_text))
                self.assertIn("<quorixfault>", e.fault)
                self.assertEqual(str(e), "%s (%d) %s: %s" % (name, code, text, fault_text))

    def test_timeout(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            host = "127.0.0.1:%d" % silent.getsockname()[1]
            with self.assertRaises(quorix.QuorixError) as caught:
                client.status(host, timeout=1)
        self.assertEqual(caught.exception.code, quorix.QUORIXTIMEDOUT)
        self.assertEqual(caught.exception.text, "Request timed out")

    def test_a_second_start_is_refused_clearly(self):
        with self.assertRaises(quorix.QuorixError) as caught:
            quorix.Client().start()
        self.assertEqual(caught.exception.code, quorix.QUORIXEFAULT)
        self.assertIn("only once per process", str(caught.exception))
        # and the first Client still works
        self.assertIn("<quorixreply>", client.status(manager.address))

    def test_log_and_dump(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "q.log")
            client.set_log_file(log, 6)
            client.set_dump_dir(folder)
            try:
                client.status(manager.address)
            finally:
                client.set_dump_dir(folder, dump=False)
                client.set_log_level(0)
            names = sorted(os.listdir(folder))
            self.assertTrue(any(n.startswith("req_client_") for n in names), names)
            self.assertTrue(any(n.startswith("rep_client_") for n in names), names)
            self.assertGreater(os.path.getsize(log), 0)


class ResultTextTest(unittest.TestCase):
    def test_texts_come_from_the_library(self):
        lib = quorix.load_library()
        if not hasattr(lib, "quorixResultText"):
            self.skipTest("the library loaded (%s) is older than quorixResultText" % lib._name)
        for code in [0, quorix.QUORIXEFAULT, quorix.QUORIXTIMEDOUT, quorix.QUORIXTRY_AGAIN]:
            with self.subTest(code=code):
                self.assertEqual(quorix.result_text(code),
                                 lib.quorixResultText(code).decode("iso-8859-1"))
        self.assertEqual(quorix.result_text(quorix.QUORIXCONNREFUSED),
                         "Quorix manager unavailable")
        self.assertEqual(quorix.result_text(12345), "")


class TextTest(unittest.TestCase):
    """A str beyond ISO-8859-1: references where the document can hold them, else refused."""

    def sent(self, data):
        """The request document as the library sent it (its dump), and the error if any."""
        with tempfile.TemporaryDirectory() as folder:
            client.set_dump_dir(folder)
            error = None
            try:
                client.request(request(manager.address, data))
            except quorix.QuorixError as e:
                error = e
            finally:
                client.set_dump_dir(folder, dump=False)
            dumps = [n for n in os.listdir(folder) if n.startswith("req_client_")]
            if not dumps:
                return None, error
            with open(os.path.join(folder, dumps[0]), "rb") as f:
                return f.read(), error

    def test_characters_beyond_latin1_go_as_references(self):
        sent, _ = self.sent('<p title="5 \u20ac">Caf\xe9 \u201cok\u201d \U0001f600</p>')
        # (The demo Manager's own reader takes references within ISO-8859-1 only, so its answer
        # is not what is looked at.)
        self.assertIn(b'<p title="5 &#8364;">Caf\xe9 &#8220;ok&#8221; &#128512;</p>', sent)

    def test_what_references_cannot_carry_is_refused_before_sending(self):
        cases = [
            ("<p\u20ac>x</p\u20ac>", "U+20AC (\u20ac) at line 1, column", "tag name"),
            ('<p a\u20ac="1">x</p>', "U+20AC", "attribute name"),
            ("<p><!-- \u20ac --></p>", "U+20AC", "comment"),
            ("<p><![CDATA[\u20ac]]></p>", "U+20AC", "CDATA"),
            ("<p>\ud800</p>", "U+D800 (a lone surrogate)", "no character of XML"),
            ('<p a="\udfff"/>', "U+DFFF (a lone surrogate)", "no character of XML"),
        ]
        for data, where, why in cases:
            with self.subTest(data=ascii(data)):
                sent, error = self.sent(data)
                self.assertIsNone(sent)
                self.assertEqual(error.code, quorix.QUORIXEFAULT)
                self.assertIn(where, str(error))
                self.assertIn(why, str(error))
        with self.assertRaises(quorix.QuorixError) as caught:
            client.status("m\u20ac.example.org")
        self.assertIn("host name holds U+20AC", str(caught.exception))


DELAY = 0.2  # seconds the slow Manager waits before each answer


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.slow = DemoManager("--delay", str(int(DELAY * 1000)))

    @classmethod
    def tearDownClass(cls):
        assert cls.slow.stop() == 0

    def overlapped(self, send, calls=8):
        """send(documents) makes the calls at once against the slow Manager: each gets its own
        reply, and all of them end within two delays."""
        documents = [request(self.slow.address, "<n>%d</n>" % i, "plain") for i in range(calls)]
        start = time.monotonic()
        replies = send(documents)
        elapsed = time.monotonic() - start
        self.assertEqual(replies, ["<n>%d</n>" % i for i in range(calls)])
        self.assertGreaterEqual(elapsed, DELAY)
        self.assertLess(elapsed, 2 * DELAY)

    def test_calls_from_threads_overlap(self):
        with quorix.Session(timeout=10) as session, ThreadPoolExecutor(8) as pool:
            self.overlapped(lambda docs: list(pool.map(lambda d: session.request(d, True), docs)))

    def test_asyncio_gather_overlaps_and_leaves_the_loop_free(self):
        ticks = 0

        async def gather(session, documents):
            nonlocal ticks

            async def tick():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            ticker = asyncio.ensure_future(tick())
            threads = threading.active_count()
            try:
                calls = [asyncio.ensure_future(session.request_async(d, raw=True))
                         for d in documents]
                await asyncio.sleep(DELAY / 2)
                # The calls in flight are the loop's own work: no thread runs them.
                self.assertEqual(threading.active_count(), threads)
                return list(await asyncio.gather(*calls))
            finally:
                ticker.cancel()

        with quorix.Session(timeout=10) as session:
            self.overlapped(lambda docs: asyncio.run(gather(session, docs)))
        self.assertGreaterEqual(ticks, 10)

    def test_asyncio_calls_end_as_blocking_ones_do(self):
        with socket.socket() as silent, quorix.Session(timeout=1) as session:
            silent.bind(("127.0.0.1", 0))
            silent.listen(16)  # connects, never answers
            late = request("127.0.0.1:%d" % silent.getsockname()[1], "<late/>")
            cases = [
                ("late Manager", session.request, session.request_async, late),
                ("refused connect", session.status, session.status_async, unreachable()),
            ]
            for name, blocking, awaited, argument in cases:
                with self.subTest(name):
                    outcomes = []
                    for call in (lambda: blocking(argument),
                                 lambda: asyncio.run(awaited(argument))):
                        with self.assertRaises(quorix.QuorixError) as caught:
                            call()
                        outcomes.append((caught.exception.code, caught.exception.fault_text))
                    self.assertEqual(outcomes[0], outcomes[1])
                    self.assertIn(outcomes[0][0], (quorix.QUORIXTIMEDOUT,
                                                   quorix.QUORIXCONNREFUSED))

    def test_cancelled_asyncio_call_is_abandoned_and_the_session_goes_on(self):
        document = request(self.slow.address, "<n>after</n>", "plain")

        async def cancel_then_call(session):
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(session.request_async(document, raw=True), DELAY / 4)
            # Nothing of the abandoned call is watched any more, and the next call is whole.
            self.assertEqual(len(asyncio.get_running_loop()._selector.get_map()), 1)
            return await asyncio.gather(*(session.request_async(document, raw=True)
                                          for _ in range(2)))

        with quorix.Session(timeout=10) as session:
            self.assertEqual(asyncio.run(cancel_then_call(session)), ["<n>after</n>"] * 2)

    def test_requests_and_failures(self):
        with tempfile.TemporaryDirectory() as folder, \
                quorix.Session(timeout=10, manager=manager.address) as session:
            path = os.path.join(folder, "req.xml")
            with open(path, "wb") as f:
                f.write(request(manager.address, "<n>\xe9</n>", "plain").encode("iso-8859-1"))
            doc = request(manager.address, "<p>Caf\xe9</p>")
            cases = [
                (lambda: session.status(), manager.address),  # the Session's Manager
                (lambda: session.request(doc), '<replydata format="xml"'),
                (lambda: session.request(doc.encode("iso-8859-1"), raw=True),
                 '<?xml version="1.0" encoding="ISO-8859-1"?><p>Caf\xe9</p>'),
                (lambda: session.request_file(path, raw=True), "<n>\xe9</n>"),
                (lambda: asyncio.run(session.status_async(manager.address)), "<quorixreply>"),
                (lambda: asyncio.run(session.request_file_async(path)), "<htmldata>"),
                # A request that names no Manager goes to the Session's.
                (lambda: asyncio.run(session.request_async(request("", "<m/>"))), "<m/>"),
            ]
            for call, expected in cases:
                with self.subTest(expected=expected):
                    self.assertIn(expected, call())

            failures = [
                (lambda: session.status(unreachable()), quorix.QUORIXCONNREFUSED,
                 "Manager unavailable."),
                (lambda: session.request(request(manager.address, "<a><b></a>")),
                 quorix.QUORIXTRY_AGAIN, "Cannot read request: the document is not well-formed."),
                (lambda: asyncio.run(session.request_async(request(manager.address, "<a>"))),
                 quorix.QUORIXTRY_AGAIN, "Cannot read request: the document is not well-formed."),
                (lambda: session.request_file("/nonexistent/req.xml"), quorix.QUORIXTRY_AGAIN,
                 "Cannot open request file."),
            ]
            for call, code, fault_text in failures:
                with self.subTest(code=code, fault_text=fault_text):
                    with self.assertRaises(quorix.QuorixError) as caught:
                        call()
                    self.assertEqual(caught.exception.code, code)
                    self.assertIn("<quorixfault>", caught.exception.fault)
                    self.assertEqual(caught.exception.fault_text, fault_text)

    def test_settings_belong_to_the_session_and_reach_all_its_calls(self):
        with tempfile.TemporaryDirectory() as folder:
            log, dumps = os.path.join(folder, "q.log"), os.path.join(folder, "dumps")
            os.mkdir(dumps)
            with quorix.Session(timeout=10, log_file=log, log_level=6, dump_dir=dumps) as logged, \
                    quorix.Session(timeout=10) as quiet, ThreadPoolExecutor(4) as pool:
                quiet.request(request(manager.address, "<quiet/>"))
                docs = [request(self.slow.address, "<logged/>")] * 4
                list(pool.map(logged.request, docs))  # four sessions of the library at once
                logged.set_dump_dir(dumps, dump=False)
                logged.set_log_level(0)
                list(pool.map(logged.request, docs))  # the same four, set anew
            names = os.listdir(dumps)
            self.assertEqual(sorted(n.split("_")[0] for n in names), ["rep"] * 4 + ["req"] * 4)
            with open(log, encoding="latin-1") as f:
                text = f.read()
            # The logged Session's first four calls alone; the quiet one logs nothing.
            self.assertEqual(text.count("Reading request from memory"), 4, text)

    def test_closed_session(self):
        session = quorix.Session()
        session.close()
        session.close()
        for call in (lambda: session.status(manager.address),
                     lambda: asyncio.run(session.status_async(manager.address))):
            with self.assertRaises(quorix.QuorixError) as caught:
                call()
            self.assertEqual(caught.exception.code, quorix.QUORIXEFAULT)
            self.assertIn("the session has been closed", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
