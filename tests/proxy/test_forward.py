# SPDX-License-Identifier: MIT
"""Calls through a forward proxy (tinyproxy), plain and through its CONNECT tunnel, in both
profiles, as the client sends them with --proxy or the environment's http_proxy; a proxy that
refuses or is silent fails the call clearly within its limit."""
import os
import re
import socket
import sys
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from support import DemoManager, Sandbox, request  # noqa: E402
from proxies import Proxy  # noqa: E402

PROFILES = ("classic", "standard")
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                   "NO_PROXY")
UNREACHABLE = ("quorix: send failed: QUORIXCONNREFUSED (10061) Quorix manager unavailable: "
               "Manager unavailable.")


def without_proxy_variables():
    return mock.patch.dict(os.environ, {k: v for k, v in os.environ.items()
                                        if k not in PROXY_VARIABLES}, clear=True)


class ThroughTinyproxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = DemoManager()
        try:
            cls.proxy = Proxy("tinyproxy", "tinyproxy.conf", cls.manager.address,
                              CONNECT_PORT=str(cls.manager.port))
        except BaseException:
            cls.manager.stop()
            raise
        cls.url = "http://" + cls.proxy.address

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.manager.stop()
        cls.manager.log_file.close()

    def setUp(self):
        patch = without_proxy_variables()
        patch.start()
        self.addCleanup(patch.stop)

    def proxied(self):
        """How many requests, plain and tunnelled, the proxy has taken so far."""
        log = self.proxy.log()
        return (log.count("POST http://%s/quorix/manager/soap/" % self.manager.address),
                log.count("CONNECT %s" % self.manager.address))

    def wait_proxied(self, expected):
        end = time.monotonic() + 5
        while self.proxied() != expected and time.monotonic() < end:
            time.sleep(0.05)
        return self.proxied()

    def test_plain_and_tunnel_in_both_profiles(self):
        box = Sandbox(self)
        data = '<item n="1">text &amp; more</item>'
        path = box.write("request.xml", request(self.manager.address, data))
        for profile in PROFILES:
            for tunnel in ([], ["--proxy-tunnel"]):
                with self.subTest(profile=profile, tunnel=bool(tunnel)):
                    plain, tunnelled = self.proxied()
                    r = box.run("--profile", profile, "--proxy", self.url, *tunnel,
                                "--timeout", "10", "send", path)
                    self.assertEqual(r.returncode, 0, r.err)
                    self.assertIn(data, r.out)
                    s = box.run("--profile", profile, "--proxy", self.url, *tunnel,
                                "--timeout", "10", "status", self.manager.address)
                    self.assertEqual(s.returncode, 0, s.err)
                    self.assertIn("<state>running</state>", s.out)
                    more = (0, 2) if tunnel else (2, 0)
                    self.assertEqual(self.wait_proxied((plain + more[0], tunnelled + more[1])),
                                     (plain + more[0], tunnelled + more[1]))

    def test_verbose_follows_a_call_through_the_proxy(self):
        """--verbose shows the steps of a call that the environment's proxy carries."""
        box = Sandbox(self)
        with mock.patch.dict(os.environ, {"http_proxy": self.url}):
            r = box.run("-v", "--timeout", "10", "status", self.manager.address)
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn("<state>running</state>", r.out)
        self.assertRegex(r.err, r"\* \d+\.\d{3} s connected to %s; sending \d+ bytes"
                         % re.escape(self.proxy.address.replace(":", " port ")))
        self.assertRegex(r.err, r"\* \d+\.\d{3} s received \d+ bytes: HTTP/1\.1 200 OK")

    def test_environment_is_honoured_unless_told_otherwise(self):
        box = Sandbox(self)
        path = box.write("request.xml", request(self.manager.address, "<x/>"))
        cases = [  # name, environment, arguments, through the proxy
            ("http_proxy", {"http_proxy": self.url}, [], True),
            ("HTTP_PROXY", {"HTTP_PROXY": self.url}, [], True),
            ("noproxy", {"http_proxy": self.url}, ["--noproxy"], False),
            ("no_proxy", {"http_proxy": self.url, "no_proxy": "localhost,127.0.0.1"}, [], False),
            ("none", {}, [], False),
        ]
        for name, env, args, through in cases:
            with self.subTest(case=name), mock.patch.dict(os.environ, env):
                before = self.proxied()
                r = box.run(*args, "--timeout", "10", "send", path)
                self.assertEqual(r.returncode, 0, r.err)
                expected = (before[0] + 1, before[1]) if through else before
                self.assertEqual(self.wait_proxied(expected), expected)

    def test_refusals_fail_clearly_within_the_limit(self):
        box = Sandbox(self)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        log = box.path("quorix.log")
        cases = [  # name, proxy, tunnel, request's Manager, log line
            ("tunnel to a port not allowed", self.url, True, "127.0.0.1:1",
             "Proxy 127.0.0.1 on port %d refused the tunnel to 127.0.0.1:1, status 403"
             % self.proxy.port),
            ("proxy not listening", "http://127.0.0.1:%d" % closed_port, False,
             self.manager.address, "connect to 127.0.0.1 port %d: Connection refused" % closed_port),
            ("silent proxy", "http://127.0.0.1:%d" % silent.getsockname()[1], True,
             self.manager.address,
             "no tunnel from proxy 127.0.0.1 port %d within 2 s" % silent.getsockname()[1]),
        ]
        for name, url, tunnel, server, line in cases:
            for profile in PROFILES:
                with self.subTest(case=name, profile=profile):
                    path = box.write("request.xml", request(server, "<x/>"))
                    start = time.monotonic()
                    r = box.run("--profile", profile, "--proxy", url,
                                *(["--proxy-tunnel"] if tunnel else []), "--log", log,
                                "--log-level", "1", "--timeout", "2", "send", path)
                    self.assertLess(time.monotonic() - start, 3.5)
                    self.assertEqual((r.returncode, r.err.splitlines()[-1]), (3, UNREACHABLE))
                    with open(log, encoding="latin-1") as f:
                        self.assertIn(line, f.read().splitlines()[-1])

    def test_a_bad_proxy_is_a_usage_error(self):
        box = Sandbox(self)
        for url in ("ftp://127.0.0.1:21", "http://user:pw@127.0.0.1:8080", "http://host:x"):
            with self.subTest(url=url):
                r = box.run("--proxy", url, "status")
                self.assertEqual(r.returncode, 2, r.err)
                self.assertIn("cannot use the proxy", r.err)
        with mock.patch.dict(os.environ, {"http_proxy": "ftp://127.0.0.1:21"}):
            r = box.run("status")
            self.assertEqual(r.returncode, 2, r.err)
            self.assertIn("the environment names", r.err)


if __name__ == "__main__":
    unittest.main()
