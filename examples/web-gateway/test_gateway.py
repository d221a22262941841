# SPDX-License-Identifier: MIT
"""The web gateway as a person sees it: the demo Manager and the gateway on loopback, the pages
opened in headless Chromium, and what the rendered page shows, the Manager's error page when it
is stopped included, and a fault with a character beyond ISO-8859-1 from a Manager that answers
every request with it. Screenshots go to QUORIX_SCREENSHOTS when it names a folder."""
import html.parser
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_MANAGER = os.environ.get("QUORIX_DEMO_MANAGER", "quorix-demo-manager")


def find_chromium():
    """The browser: QUORIX_CHROMIUM, else the first Chromium on PATH."""
    if os.environ.get("QUORIX_CHROMIUM"):
        return os.environ["QUORIX_CHROMIUM"]
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("no Chromium on PATH (install Debian's chromium or set QUORIX_CHROMIUM)")


class Browser:
    """Headless Chromium with a fresh profile for each page, and no calls home: the machine's
    network may refuse them, and they would only slow each start."""

    def __init__(self):
        self.program = find_chromium()
        self.flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update",
                      "--disable-sync", "--window-size=720,420", "--timeout=20000"]
        # Chromium refuses to run as root with its sandbox on; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            self.flags.append("--no-sandbox")

    def run(self, url, *options):
        with tempfile.TemporaryDirectory(prefix="quorix-chromium-") as profile:
            r = subprocess.run([self.program, *self.flags, "--user-data-dir=" + profile,
                                *options, url], capture_output=True, timeout=90, cwd=profile)
        if r.returncode != 0:
            raise RuntimeError("chromium failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
        return r.stdout.decode("utf-8")

    def dom(self, url):
        """The page's DOM after loading, as the browser serialises it."""
        return self.run(url, "--dump-dom")

    def screenshot(self, url, path):
        self.run(url, "--screenshot=" + path, "--hide-scrollbars")
        with open(path, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", path


class Seen(html.parser.HTMLParser):
    """What a reader of the page sees: its title and the text of each element, by tag."""

    def __init__(self, dom):
        super().__init__()
        self.title = ""
        self.texts = {}
        self.stack = []
        self.feed(dom)

    def handle_starttag(self, tag, attrs):
        self.stack.append(tag)

    def handle_endtag(self, tag):
        while self.stack and self.stack.pop() != tag:
            pass

    def handle_data(self, data):
        if not self.stack or not data.strip():
            return
        tag = self.stack[-1]
        if tag == "title":
            self.title += data.strip()
        else:
            self.texts.setdefault(tag, []).append(data.strip())

    def text(self):
        return " ".join(t for texts in self.texts.values() for t in texts)


class Process:
    """A program that prints the port it listens on as its first line."""

    def __init__(self, *args, env=None):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, env=env)
        line = self.process.stdout.readline().decode()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("%s printed no port: %r; %s" % (args[0], line, self.output()))
        self.address = "127.0.0.1:%d" % int(line)

    def output(self):
        if self.log.closed:
            return ""
        self.log.seek(0)
        return self.log.read().decode("latin-1")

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


class FaultingManager:
    """A Manager on loopback that answers every request with one fault, whose text holds a euro
    sign as the character reference an ISO-8859-1 document needs for it."""

    FAULT = ('<?xml version="1.0" encoding="ISO-8859-1"?><vorel version="1.0"><quorixfault>'
             '<user sid=""/><client host="127.0.0.1"/><server host="faulting"/><service name="web"/>'
             '<faultstring>Price &#x20AC;5 &lt;b&gt;</faultstring><faultcode>2002</faultcode>'
             '</quorixfault></vorel>')

    def __init__(self):
        envelope = ('<?xml version="1.0" encoding="ISO-8859-1"?><SOAP-ENV:Envelope '
                    'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
                    + html.escape(self.FAULT, quote=False) + '</SOAP-ENV:Body></SOAP-ENV:Envelope>')
        self.answer = ('HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset="iso-8859-1"\r\n'
                       'Content-Length: %d\r\nConnection: close\r\n\r\n%s'
                       % (len(envelope), envelope)).encode("latin-1")
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                self.read_request(conn)
                conn.sendall(self.answer)

    @staticmethod
    def read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            body += chunk

    def stop(self):
        self.sock.close()
        self.thread.join(10)


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            return r.status, r.headers["Content-Type"]
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"]


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.browser = Browser()
        self.shots = os.environ.get("QUORIX_SCREENSHOTS")
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
        else:
            self.shots = tempfile.mkdtemp(prefix="quorix-shots-")
            self.addCleanup(shutil.rmtree, self.shots, True)
        self.manager = Process(DEMO_MANAGER, "--listen", "127.0.0.1:0")
        self.addCleanup(self.manager.stop)
        self.gateway = Process(sys.executable, os.path.join(HERE, "gateway.py"), "--listen",
                               "127.0.0.1:0", "--manager", self.manager.address, "--timeout", "10")
        self.addCleanup(self.gateway.stop)
        self.url = "http://%s/" % self.gateway.address

    def test_pages_while_the_manager_runs_and_after_it_stopped(self):
        form = Seen(self.browser.dom(self.url))
        self.assertEqual(form.title, "Quorix web gateway")
        self.assertIn("Manager: %s." % self.manager.address, form.text())

        # A form's fields, sent as the ISO-8859-1 page asks, come back in the Manager's page
        # (the demo Manager's page is the request data it was sent).
        asked = self.url + "request?service=web&entrypoint=echo&q=Caf%E9+cr%E8me+%26+tea"
        self.assertEqual(fetch(asked), (200, "text/html; charset=iso-8859-1"))
        self.assertIn("Caf\xe9 cr\xe8me & tea", Seen(self.browser.dom(asked)).text())

        status = Seen(self.browser.dom(self.url + "status"))
        self.assertEqual(status.title, "Quorix Manager status")
        self.assertIn("quorix-demo-manager 1.0.0", status.texts["td"])
        self.assertIn(self.manager.address, status.texts["td"])
        self.browser.screenshot(self.url + "status", os.path.join(self.shots, "status.png"))

        self.assertEqual(self.manager.stop(), 0)
        self.assertEqual(fetch(asked), (502, "text/html; charset=iso-8859-1"))
        error = Seen(self.browser.dom(asked))
        self.assertEqual(error.title, "Vantorell Quorix")
        self.assertEqual(error.texts["h1"], ["Error 1003"])
        self.assertEqual(error.texts["h2"], ["Quorix Error"])
        self.assertIn("Manager unavailable.", error.texts["p"])
        self.browser.screenshot(asked, os.path.join(self.shots, "error.png"))

    def test_a_fault_text_beyond_iso_8859_1(self):
        manager = FaultingManager()
        self.addCleanup(manager.stop)
        gateway = Process(sys.executable, os.path.join(HERE, "gateway.py"), "--listen",
                          "127.0.0.1:0", "--manager", manager.address, "--timeout", "10")
        self.addCleanup(gateway.stop)
        asked = "http://%s/request?service=web&entrypoint=echo&q=x" % gateway.address
        # A Manager's fault in raw mode is the page the library renders of it.
        self.assertEqual(fetch(asked), (200, "text/html; charset=iso-8859-1"))
        error = Seen(self.browser.dom(asked))
        self.assertEqual(error.texts["h1"], ["Error 1003"])
        # The browser shows the euro sign itself, and the markup around it as text.
        self.assertIn("Price \u20ac5 <b>", error.texts["p"])
        self.browser.screenshot(asked, os.path.join(self.shots, "euro.png"))

    def test_a_page_the_gateway_does_not_have(self):
        self.assertEqual(fetch(self.url + "nothing"), (404, "text/plain"))


if __name__ == "__main__":
    unittest.main()
