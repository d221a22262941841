# SPDX-License-Identifier: MIT
"""Managers written with SOAP toolkits and HTTP servers that people use (gSOAP, spyne on wsgiref
and on Twisted, aiohttp, Node's http), each as it comes and with the least setting that makes it
work, in both sending profiles."""
import unittest

from calls import CLOSED, EITHER, REFUSED, WORKS, calls
from managers import MANAGERS
from servers import Server

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"

# Manager: what each profile gives. Why a combination fails is in the README's "Deployments".
EXPECTED = {
    "gsoap": {"classic": (1, CLOSED), "standard": WORKS},
    # gSOAP's soap_send_fault writes nothing once it has seen the other side's half-close.
    "gsoap-lenient": {"classic": {None: WORKS, "fault": EITHER}, "standard": WORKS},
    "spyne-wsgiref": {"classic": (1, "No {%s}Envelope element was found!" % SOAP11),
                      "standard": WORKS},
    "spyne-twisted": {"classic": (1, CLOSED), "standard": WORKS},
    # aiohttp ends a call at the half-close when it sees it before its handler has answered.
    "aiohttp": {"classic": (1, CLOSED), "standard": WORKS},
    "node": {"classic": (1, REFUSED), "standard": WORKS},
    # Node aborts a request at its client's half-close unless its answer is already out.
    "node-lenient": {"classic": (1, CLOSED), "standard": WORKS},
    "node-lenient-halfopen": {"classic": WORKS, "standard": WORKS},
}


class ToolkitTest(unittest.TestCase):
    def each(self, profile):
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
