"""The demo Manager: the bytes it answers, many connections at once, its log, a clean stop, and
what it says about bad input."""
import signal
import socket
import subprocess
import threading
import time
import unittest

from support import CLI, DEMO_MANAGER, DemoManager, Sandbox, request


def envelope(document):
    body = (document.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))
    return ('<?xml version="1.0" encoding="ISO-8859-1"?><SOAP-ENV:Envelope><SOAP-ENV:Body>%s'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % body)


def post(body):
    data = body.encode("latin-1")
    return (b"POST /quorix/manager/soap/ HTTP/1.1\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % len(data)) + data


def exchange(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)  # without Content-Length the body runs to the end of stream
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks).decode("latin-1")
            chunks.append(chunk)


class WireTest(unittest.TestCase):
    def test_answers_on_the_wire(self):
        with DemoManager() as m:
            status = request(m.address, "", "xml", entrypoint="status")
            answer = exchange(m.port, post(envelope(status)))
            head, _, body = answer.partition("\n\n")
            self.assertEqual(head.split("\n"), [
                "HTTP/1.1 200 OK", 'Content-Type: text/xml; charset="iso-8859-1"',
                "Content-Length: %d" % len(body.encode("latin-1")), "Connection: close"])
            self.assertNotIn("\r", head)
            self.assertIn("&lt;replydata format=&quot;xml&quot;", body)

            # Bytes that are no HTTP request, and a GET: status 400 with a fault envelope.
            for data in (b"hello\r\n\r\n", b"GET / HTTP/1.1\r\n\r\n"):
                with self.subTest(data=data):
                    answer = exchange(m.port, data)
                    self.assertTrue(answer.startswith("HTTP/1.1 400 Bad Request\n"), answer)
                    self.assertIn("&lt;quorixfault&gt;", answer)
            # A POST without an envelope: a fault.
            answer = exchange(m.port, post("<plain/>"))
            self.assertTrue(answer.startswith("HTTP/1.1 200 OK\n"))
            self.assertIn("Cannot read request: no SOAP envelope", answer)


class ServingTest(unittest.TestCase):
    def test_many_connections_at_once_and_a_clean_stop(self):
        with DemoManager() as m:
            # A client that sends half a request and holds on must not hold anyone else up.
            held = socket.create_connection(("127.0.0.1", m.port))
            held.sendall(b"POST /quorix/manager/soap/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nab")
            results = []
            lock = threading.Lock()

            def one():
                r = subprocess.run([CLI, "status", m.address, "--timeout", "10"],
                                   capture_output=True)
                with lock:
                    results.append((r.returncode, b"<quorixreply>" in r.stdout))

            threads = [threading.Thread(target=one) for _ in range(24)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results, [(0, True)] * 24)
            self.assertLess(time.monotonic() - started, 10)

            # The stop ends the held connection too, and the exit status is 0.
            started = time.monotonic()
            self.assertEqual(m.stop(signal.SIGTERM), 0)
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(held.recv(100), b"")
            held.close()
            log = m.log().splitlines()
            requests = [line for line in log if "status xml: reply" in line]
            self.assertEqual(len(requests), 24, log)
            self.assertIn("127.0.0.1:", requests[0])
            self.assertIn("closed in the middle of its request", log[-2])
            self.assertTrue(log[-1].endswith("quorix-demo-manager stopped"))

    def test_sigint_stops_it(self):
        m = DemoManager()
        try:
            self.assertEqual(m.stop(signal.SIGINT), 0)
        finally:
            m.log_file.close()


class BadInputTest(unittest.TestCase):
    def test_bad_input(self):
        box = Sandbox(self)
        with DemoManager() as m:
            cases = [
                (["--listen", m.address], 1,
                 r"^quorix-demo-manager: cannot listen on %s: Address already in use$" % m.address),
                (["--bogus"], 2, r"^quorix-demo-manager: unknown argument '--bogus'"),
                (["--listen"], 2, r"option --listen needs HOST:PORT"),
                (["--listen", "127.0.0.1:99999"], 2, r"'127.0.0.1:99999' is not HOST:PORT"),
                (["--listen", "127.0.0.1:http"], 2, r"is not HOST:PORT"),
                (["--listen", "no-such-host.invalid:0"], 1, r"cannot listen on no-such-host"),
            ]
            for args, status, pattern in cases:
                with self.subTest(args=args):
                    r = box.run(*args, program=DEMO_MANAGER, timeout=20)
                    self.assertEqual((r.returncode, r.out), (status, ""))
                    self.assertEqual(len(r.err.splitlines()), 1, r.err)
                    self.assertRegex(r.err.strip(), pattern)
        self.assertEqual(box.files(), [])


if __name__ == "__main__":
    unittest.main()
