# SPDX-License-Identifier: MIT
"""The demo Manager: the bytes it answers, many connections at once, delayed answers and a load
of 256 connections, its log, a clean stop, and what it says about bad input."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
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

            # Bytes that are no HTTP request: status 400 with a fault envelope.
            answer = exchange(m.port, b"hello\r\n\r\n")
            self.assertTrue(answer.startswith("HTTP/1.1 400 Bad Request\n"), answer)
            self.assertIn("&lt;quorixfault&gt;", answer)
            # A POST without an envelope: a fault.
            answer = exchange(m.port, post("<plain/>"))
            self.assertTrue(answer.startswith("HTTP/1.1 200 OK\n"))
            self.assertIn("Cannot read request: no SOAP envelope", answer)


def curl(*args, input=None):
    """curl as a user runs it: its exit status, the final answer's status line and headers, its
    body, and the interim answers that came before it. curl waits 30 s for a 100 Continue that
    does not come, which its 10 s limit turns into a failure."""
    r = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", "--expect100-timeout", "30",
                        *args], capture_output=True, input=input and input.encode("latin-1"),
                       timeout=20)
    text, interim = r.stdout.decode("latin-1"), []
    while text.startswith("HTTP/1.1 1"):
        block, _, text = text.partition("\n\n")
        interim.append(block)
    head, _, body = text.partition("\n\n")
    return r.returncode, head.split("\n"), body, interim


@unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
class HttpTest(unittest.TestCase):
    """The demo Manager as an HTTP/1.1 server, with curl as the client."""

    @classmethod
    def setUpClass(cls):
        cls.manager = DemoManager()
        cls.url = "http://%s/quorix/manager/soap/" % cls.manager.address
        cls.status = envelope(request(cls.manager.address, "", "xml", entrypoint="status"))

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()
        cls.manager.log_file.close()

    def test_methods_and_paths(self):
        base = "http://%s" % self.manager.address
        length = ["-H", "Content-Type: text/xml", "--data-binary", self.status]
        cases = [  # curl arguments, status line, headers that must be there, body text
            ([base + "/", *length], "HTTP/1.1 404 Not Found", [], "answers on /quorix"),
            ([base + "/quorix/manager/soap", *length], "HTTP/1.1 404 Not Found", [], "only"),
            ([self.url], "HTTP/1.1 405 Method Not Allowed", ["Allow: POST"], "POST only"),
            (["-X", "PUT", self.url, *length], "HTTP/1.1 405 Method Not Allowed",
             ["Allow: POST"], "POST only"),
            (["-I", self.url], "HTTP/1.1 405 Method Not Allowed", ["Allow: POST"], None),
            (["-I", base + "/other"], "HTTP/1.1 404 Not Found", [], None),
            (["-X", "POST", self.url], "HTTP/1.1 411 Length Required", [], "Content-Length"),
            (["-H", "Transfer-Encoding: gzip", "--data-binary", "x", self.url],
             "HTTP/1.1 400 Bad Request", [], "chunked"),
            ([self.url, *length], "HTTP/1.1 200 OK", [], "&lt;quorixreply&gt;"),
        ]
        for args, status, headers, text in cases:
            with self.subTest(args=args[:3]):
                rc, head, body, _ = curl(*args)
                self.assertEqual(rc, 0)
                self.assertEqual(head[0], status)
                for header in headers:
                    self.assertIn(header, head)
                self.assertIn("Connection: close", head)
                if text is None:  # HEAD: the length of the body that GET would have had
                    self.assertEqual(body, "")
                    self.assertRegex("\n".join(head), r"Content-Length: [1-9]")
                else:
                    self.assertIn(text, body)
                    self.assertIn("Content-Length: %d" % len(body.encode("latin-1")), head)

    def test_chunked_uploads_and_expect(self):
        big = envelope(request(self.manager.address, "<a>%s</a>" % ("x" * 300000)))
        cases = [  # extra curl arguments, request body, the text the reply must hold
            (["-H", "Transfer-Encoding: chunked"], self.status, "&lt;status&gt;", 0),
            (["-H", "Transfer-Encoding: chunked"], big, "x" * 300000, 0),
            (["-H", "Expect: 100-continue"], self.status, "&lt;status&gt;", 1),
            (["-H", "Expect:"], big, "x" * 300000, 0),
            (["-H", "Expect: 100-continue", "-H", "Transfer-Encoding: chunked"], big,
             "x" * 300000, 1),
        ]
        for args, data, text, continues in cases:
            with self.subTest(args=args, size=len(data)):
                rc, head, body, interim = curl(*args, "--data-binary", "@-", self.url,
                                               input=data)
                self.assertEqual(rc, 0)
                self.assertEqual(head[0], "HTTP/1.1 200 OK")
                self.assertIn(text, body)
                self.assertEqual(interim, ["HTTP/1.1 100 Continue"] * continues)

        # A refusal comes at once in place of the 100 Continue, and the body is never sent.
        rc, head, body, interim = curl("-H", "Expect: 100-continue", "--data-binary", "@-",
                                       "http://%s/elsewhere" % self.manager.address, input=big)
        self.assertEqual((rc, head[0], interim), (0, "HTTP/1.1 404 Not Found", []))
        self.assertTrue(self.manager.wait_for_log("404 Not Found: POST /elsewhere"))
        # A chunked body cut short or with a bad size line: a fault with status 400.
        for data in (b"5\r\nabc", b"zz\r\nabc\r\n0\r\n\r\n", b"3\r\nabcdef\r\n0\r\n\r\n"):
            with self.subTest(data=data):
                answer = exchange(self.manager.port,
                                  b"POST /quorix/manager/soap/ HTTP/1.1\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n" + data)
                if data == b"5\r\nabc":
                    self.assertEqual(answer, "")
                else:
                    self.assertTrue(answer.startswith("HTTP/1.1 400 Bad Request\n"), answer)

    def test_listen_on_a_name(self):
        # The name's IPv4 address, where the client library looks first.
        box = Sandbox(self)
        with DemoManager(listen="localhost:0") as m:
            r = box.run("status", "localhost:%d" % m.port, "--timeout", "10")
            self.assertEqual(r.returncode, 0, r.err)
            self.assertIn("<listen>127.0.0.1:%d</listen>" % m.port, r.out)
            # Every address the name has here: 127.0.0.1 alone, or [::1] beside it, as on a
            # stock Debian.
            found = {a[4][0] for a in socket.getaddrinfo("localhost", None,
                                                         type=socket.SOCK_STREAM)}
            listened = ["127.0.0.1:%d" % m.port]
            if "::1" in found:
                listened.append("[::1]:%d" % m.port)
            self.assertTrue(m.wait_for_log("listening on %s\n" % ", ".join(listened)), m.log())
        # A name with both kinds of address, as localhost has on a stock Debian: both are
        # listened on, on one port. The Manager gets a hosts file of its own in a mount
        # namespace, which only root can make.
        if os.geteuid() == 0 and shutil.which("unshare"):
            hosts = box.write("hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n")
            wrapper = ["unshare", "--mount", "sh", "-c",
                       'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
            with DemoManager(listen="localhost:0", wrapper=wrapper) as m:
                self.assertTrue(m.wait_for_log("listening on 127.0.0.1:%d, [::1]:%d\n"
                                               % (m.port, m.port)), m.log())
                for url in ("http://127.0.0.1:%d/" % m.port, "http://[::1]:%d/" % m.port):
                    rc, head, _, _ = curl("-g", url)
                    self.assertEqual((rc, head[0]), (0, "HTTP/1.1 404 Not Found"), url)
                self.assertTrue(m.wait_for_log("[::1]:"), m.log())
            os.remove(hosts)
        # An IPv6 literal, in brackets as curl and the log write it.
        with DemoManager(listen="[::1]:0") as m:
            rc, head, body, _ = curl("-g", "-H", "Content-Type: text/xml", "--data-binary",
                                     self.status, "http://[::1]:%d/quorix/manager/soap/" % m.port)
            self.assertEqual((rc, head[0]), (0, "HTTP/1.1 200 OK"))
            self.assertIn("&lt;listen&gt;[::1]:%d&lt;/listen&gt;" % m.port, body)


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


def wrk_script(body):
    """A wrk script that posts body to the Manager's path."""
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", encoding="latin-1")
    script.write('wrk.method = "POST"\nwrk.path = "/quorix/manager/soap/"\n'
                 'wrk.headers["Content-Type"] = "text/xml"\nwrk.body = [==[%s]==]\n' % body)
    script.flush()
    return script


def listen_drops(pid):
    """The kernel's count of connects dropped by full listen backlogs, in pid's network."""
    with open("/proc/%d/net/netstat" % pid) as f:
        names, values = [line.split() for line in f if line.startswith("TcpExt:")][:2]
    return int(values[names.index("ListenDrops")])


class DelayTest(unittest.TestCase):
    def test_delayed_answers_hold_up_no_other_connection(self):
        with DemoManager("--delay", "200") as m:
            data = post(envelope(request(m.address, "<n>1</n>")))
            answers, took = [], []
            lock = threading.Lock()

            def one():
                started = time.monotonic()
                answer = exchange(m.port, data)
                with lock:
                    answers.append(answer)
                    took.append(time.monotonic() - started)

            threads = [threading.Thread(target=one) for _ in range(8)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - started
            self.assertEqual(len(answers), 8)
            for answer in answers:
                self.assertTrue(answer.startswith("HTTP/1.1 200 OK\n"), answer)
                self.assertIn("&lt;n&gt;1&lt;/n&gt;", answer)
            self.assertGreaterEqual(min(took), 0.2)
            self.assertLess(elapsed, 2 * 0.2)
            # A refusal settled by the request's head does not wait.
            started = time.monotonic()
            rc, head, _, _ = curl("http://%s/elsewhere" % m.address)
            self.assertEqual((rc, head[0]), (0, "HTTP/1.1 404 Not Found"))
            self.assertLess(time.monotonic() - started, 0.2)
            self.assertEqual(len(re.findall(r"echo xml: reply .* in 2\d\d\.\d ms\n", m.log())), 8,
                             m.log())

        # A stop ends a delay at once, and the answer is not sent.
        with DemoManager("--delay", "60000") as m:
            client = socket.create_connection(("127.0.0.1", m.port), timeout=10)
            client.sendall(post(envelope(request(m.address, "<n>2</n>"))))
            time.sleep(0.2)
            started = time.monotonic()
            self.assertEqual(m.stop(signal.SIGTERM), 0)
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(client.recv(100), b"")
            client.close()
            self.assertIn("echo xml: reply with 8 bytes of request data (not sent: the Manager "
                          "stopped)", m.log())

    @unittest.skipIf(shutil.which("wrk") is None, "wrk is not installed")
    def test_a_load_of_256_connections_drops_no_connect(self):
        # In a network of its own where the system allows it, so that the kernel's count of
        # dropped connects is the Manager's alone.
        own = os.geteuid() == 0 and all(shutil.which(p) for p in ("unshare", "nsenter", "ip"))
        wrapper = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
        with DemoManager("--delay", "20", wrapper=wrapper if own else ()) as m:
            enter = ["nsenter", "--net=/proc/%d/ns/net" % m.process.pid] if own else []
            # The listening socket's backlog (ss shows it as its send queue) is the largest the
            # system grants.
            with open("/proc/sys/net/core/somaxconn") as f:
                somaxconn = int(f.read())
            ss = subprocess.run([*enter, "ss", "-ltnH", "sport = :%d" % m.port],
                                capture_output=True, text=True)
            if ss.returncode == 0:
                self.assertEqual(int(ss.stdout.split()[2]), somaxconn, ss.stdout)
            drops = listen_drops(m.process.pid) if own else None
            with wrk_script(envelope(request(m.address, "<n>3</n>"))) as script:
                r = subprocess.run([*enter, "wrk", "-c", "256", "-t", "4", "-d", "3s",
                                    "--timeout", "10s", "--latency", "-s", script.name,
                                    "http://%s/" % m.address],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("Socket errors", r.stdout)
            self.assertNotIn("Non-2xx", r.stdout)
            done = int(re.search(r"(\d+) requests in", r.stdout).group(1))
            # 256 at once, each after 20 ms: far more than one connection at a time could make
            # (150 in 3 s).
            self.assertGreater(done, 256 * 20, r.stdout)
            if own:
                self.assertEqual(listen_drops(m.process.pid), drops)
            self.assertEqual(m.stop(), 0)
            self.assertGreaterEqual(m.log().count("echo xml: reply with 8 bytes"), done)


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
                (["--delay"], 2, r"option --delay needs MS"),
                (["--delay", "-5"], 2, r"'-5' is not a delay in milliseconds"),
                (["--delay=1.5"], 2, r"'1.5' is not a delay in milliseconds"),
                (["-d", ""], 2, r"'' is not a delay in milliseconds"),
            ]
            for args, status, pattern in cases:
                with self.subTest(args=args):
                    r = box.run(*args, program=DEMO_MANAGER, timeout=20)
                    self.assertEqual((r.returncode, r.out), (status, ""))
                    self.assertEqual(len(r.err.splitlines()), 1, r.err)
                    self.assertRegex(r.err.strip(), pattern)
        self.assertEqual(box.files(), [])

    def test_version(self):
        box = Sandbox(self)
        for flag in ["--version", "-V"]:
            r = box.run(flag, program=DEMO_MANAGER)
            self.assertEqual((r.returncode, r.out, r.err), (0, "quorix-demo-manager 1.0.0\n", ""))


if __name__ == "__main__":
    unittest.main()
