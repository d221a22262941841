# SPDX-License-Identifier: MIT
"""Managers written with SOAP toolkits and HTTP servers that people use (gSOAP, spyne on wsgiref
and on Twisted, aiohttp, Node's http), each as it comes and with the least setting that makes it
work, in both sending profiles."""
import unittest

from calls import EITHER, WORKS, calls, skip_unless_profile
from managers import MANAGERS
from servers import Server

# Manager: what each profile gives. Why a combination fails is in the README's "Deployments".
EXPECTED = {
    "gsoap": {"classic": 1, "standard": WORKS},
    "spyne-wsgiref": {"classic": 1, "standard": WORKS},
    "spyne-twisted": {"classic": 1, "standard": WORKS},
    # aiohttp ends a call at the half-close, unless it has read the request before.
    "aiohttp": {"classic": {None: 1, "5 MB answer": EITHER}, "standard": WORKS},
    "node": {"classic": 1, "standard": WORKS},
    "node-lenient": {"classic": WORKS, "standard": WORKS},
}


class ToolkitTest(unittest.TestCase):
    def each(self, profile):
        skip_unless_profile(self, profile)
        for name, expected in EXPECTED.items():
            with self.subTest(manager=name):
                with Server(name, MANAGERS[name]) as manager:
                    calls(self, manager.address, manager.address, profile, expected[profile])

    def test_classic_profile(self):
        self.each("classic")

    def test_standard_profile(self):
        self.each("standard")


if __name__ == "__main__":
    unittest.main()
