# SPDX-License-Identifier: MIT
"""Reverse proxies that people put in front of a Manager (Apache httpd's mod_proxy, lighttpd,
Caddy, h2o, Varnish, Squid in accelerator mode, and nginx and haproxy), before the demo Manager:
each as it comes and with the least setting that makes it work with the classic profile, in both
sending profiles."""
import signal
import unittest

from calls import CLOSED, EITHER, REFUSED, WORKS, calls
from reverse_proxies import proxy
from servers import Server

# Bare line feeds end the request lines of the classic profile.
APACHE_UNSAFE = "HttpProtocolOptions Unsafe"
LIGHTTPD_LAX = 'server.http-parseopts = ("header-strict" => "disable")'
SQUID_HALF_CLOSED = "half_closed_clients on"
# Caddy passes the answer on as it comes, instead of cutting it at the half-close.
CADDY_FLUSH = "flush_interval -1"

# Proxy, its setting, and what each profile gives. Why a combination fails is in the README's
# "Deployments".
EXPECTED = [
    ("apache2", "", {"classic": (1, REFUSED), "standard": WORKS}),
    ("apache2", APACHE_UNSAFE, {"classic": WORKS, "standard": WORKS}),
    ("lighttpd", "", {"classic": (1, REFUSED), "standard": WORKS}),
    ("lighttpd", LIGHTTPD_LAX, {"classic": WORKS, "standard": WORKS}),
    # Caddy cancels the call at the half-close, and sends 200 with no body unless the answer
    # was back first.
    ("caddy", "", {"classic": EITHER, "standard": WORKS}),
    ("caddy", CADDY_FLUSH, {"classic": WORKS, "standard": WORKS}),
    ("h2o", "", {"classic": WORKS, "standard": WORKS}),
    ("varnish", "", {"classic": WORKS, "standard": WORKS}),
    # Squid aborts the call at the half-close, unless the answer was back first.
    ("squid", "", {"classic": EITHER, "standard": WORKS}),
    # tests/proxy holds nginx and haproxy in the classic profile.
    ("nginx", "", {"standard": WORKS}),
    ("haproxy", "", {"standard": WORKS}),
    # With the classic profile this setting ends Squid (test_half_closed_clients_ends_squid).
    ("squid", SQUID_HALF_CLOSED, {"standard": WORKS}),
]


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from support import DemoManager
        cls.manager = DemoManager()

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()
        cls.manager.log_file.close()

    def each(self, profile):
        for kind, setting, expected in EXPECTED:
            if profile not in expected:
                continue
            with self.subTest(proxy=kind, setting=setting):
                with Server(kind, proxy(kind, self.manager.address, setting)) as front:
                    calls(self, front.address, self.manager.address, profile, expected[profile])

    def test_classic_profile(self):
        self.each("classic")

    def test_standard_profile(self):
        self.each("standard")

    def test_half_closed_clients_ends_squid(self):
        """The setting meant for clients that half-close makes Squid fail an assertion at the
        first call of the classic profile that it sees half-closed before the answer is back;
        every call fails cleanly all the same, or works when the answer was first. On a quiet
        machine that is the first call."""
        with Server("squid", proxy("squid", self.manager.address, SQUID_HALF_CLOSED)) as front:
            calls(self, front.address, self.manager.address, "classic", EITHER)
            if front.process.poll() is not None:
                self.assertEqual(front.process.wait(), -signal.SIGABRT, front.log()[-300:])


if __name__ == "__main__":
    unittest.main()
