# SPDX-License-Identifier: MIT
"""The library behind real HTTP software: nginx and haproxy, each in both its modes, in front of
the demo Manager, and a Manager written on Python's http.server. Every kind of call goes through
the quorix client, and each must give exactly the reply, fault or page that the Manager wrote."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from support import SOURCE_DIR, DemoManager, Sandbox, request  # noqa: E402
from proxies import HERE, Proxy  # noqa: E402
from python_manager import PythonManager  # noqa: E402

DECLARATION = '<?xml version="1.0" encoding="ISO-8859-1"?>'
BIG = "<big>%s</big>" % ("0123456789abcdef" * (5 * 1024 * 1024 // 16))
HTML_DATA = "&lt;p&gt;Hello &amp;amp; world&lt;/p&gt;"


def reply(server, data, fmt="xml"):
    return ('%s<vorel version="1.0"><quorixreply><user sid=""/><client host="tester"/>'
            '<server host="%s"/><service name="tests"/><replydata format="%s" origin="" '
            'entrypoint="" status="ok">%s</replydata></quorixreply></vorel>'
            % (DECLARATION, server, fmt, data))


def calls(test, address, manager):
    """Sends every kind of call to address, where the Manager listening on manager answers, and
    checks each result. Returns the sandbox, whose runs can be checked further."""
    box = Sandbox(test)
    no_data = request(address, "").replace('<requestdata format="xml"></requestdata>', "")
    cases = [  # name, client arguments, request, exit status, standard output, last error line
        ("reply", [], request(address, '<item n="1">text &amp; more</item>'), 0,
         reply(manager, '<item n="1">text &amp; more</item>'), None),
        ("raw html", ["--raw"], request(address, HTML_DATA, "html"), 0,
         "<p>Hello &amp; world</p>", None),
        ("fault", [], no_data, 1, "",
         "quorix: send failed: QUORIXTRY_AGAIN (11002) Server error: Cannot read request: "
         "no requestdata element."),
        ("5 MB answer", [], request(address, BIG), 0, reply(manager, BIG), None),
    ]
    for name, args, document, status, out, err in cases:
        with test.subTest(call=name):
            path = box.write("request.xml", document)
            r = box.run(*args, "--timeout", "30", "send", path, timeout=60)
            test.assertEqual((r.returncode, r.out == out), (status, True),
                             "%s\n%s" % (r.out[:300], r.err))
            if err is not None:
                test.assertEqual(r.err.splitlines()[-1], err)
    with test.subTest(call="status"):
        r = box.run("--timeout", "30", "status", address, timeout=60)
        test.assertEqual(r.returncode, 0, r.err)
        test.assertIn("<listen>%s</listen>" % manager, r.out)
        test.assertIn("<state>running</state>", r.out)
    return box


class Behind:
    """Starts the demo Manager and one proxy in front of it for the tests of a class."""
    kind = template = None

    @classmethod
    def setUpClass(cls):
        cls.manager = DemoManager()
        try:
            cls.proxy = Proxy(cls.kind, cls.template, cls.manager.address)
        except BaseException:
            cls.manager.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.manager.stop()
        cls.manager.log_file.close()

    def test_every_kind_of_call(self):
        calls(self, self.proxy.address, self.manager.address)
        self.assertTrue(self.manager.wait_for_log("status xml: reply"))
        log = self.manager.log()
        self.assertEqual(log.count("echo "), 3, log)
        self.assertEqual(log.count("fault: no requestdata element"), 1, log)


class NginxHttpTest(Behind, unittest.TestCase):
    kind, template = "nginx", "nginx-http.conf"


class NginxStreamTest(Behind, unittest.TestCase):
    kind, template = "nginx", "nginx-stream.conf"


class HaproxyHttpTest(Behind, unittest.TestCase):
    kind, template = "haproxy", "haproxy-http.cfg"


class HaproxyTcpTest(Behind, unittest.TestCase):
    kind, template = "haproxy", "haproxy-tcp.cfg"


class ProxyAnswerTest(unittest.TestCase):
    """A proxy's own answer in place of the Manager's is a fault, never a reply."""

    def test_a_proxy_refusal_is_a_fault(self):
        big = request("", "<big>%s</big>" % ("x" * (2 * 1024 * 1024)))
        with DemoManager() as manager:
            # nginx's default body limit (1 MB) refuses the request with 413, before it is whole.
            cases = [("nginx", "nginx-http.conf", manager.address, "client_max_body_size", big,
                      413),
                     # haproxy with no Manager behind it answers 503.
                     ("haproxy", "haproxy-http.cfg", "127.0.0.1:1", None, request("", "<a/>"),
                      503)]
            for kind, template, target, without, document, status in cases:
                with self.subTest(proxy=kind):
                    proxy = Proxy(kind, template, target, without=without)
                    try:
                        box = Sandbox(self)
                        path = box.write("request.xml", document)
                        r = box.run("--timeout", "20", "send", "--manager", proxy.address, path,
                                    timeout=60)
                        self.assertEqual((r.returncode, r.out), (1, ""), r.err)
                        self.assertEqual(
                            r.err.splitlines()[-1],
                            "quorix: send failed: QUORIXTRY_AGAIN (11002) Server error: "
                            "HTTP fault, probably talking to unknown server.")
                        self.assertIn("<faultcode>%d</faultcode>" % status, r.err)
                    finally:
                        proxy.stop()
            self.assertNotIn("echo", manager.log())


class PythonManagerTest(unittest.TestCase):
    """A Manager on Python's http.server, answering in each of its framings."""

    def test_every_kind_of_call(self):
        for mode in ("1.0", "1.1", "chunked"):
            with self.subTest(mode=mode):
                manager = PythonManager(mode)
                try:
                    calls(self, manager.address, manager.address)
                    self.assertEqual(manager.server.requests, 5)
                finally:
                    manager.stop()


class ReadmeTest(unittest.TestCase):
    """The README's section "Deployments" quotes the configurations these tests run with."""
    # The example values the README writes for each template's placeholders.
    values = {
        "nginx-http.conf": {"LISTEN": "127.0.0.1:3380", "MANAGER": "manager.internal:3380"},
        "nginx-stream.conf": {"LISTEN": "127.0.0.1:3380", "MANAGER": "manager.internal:3380"},
        "haproxy-tcp.cfg": {"LISTEN": "127.0.0.1:3380", "MANAGER": "manager.internal:3380"},
        "haproxy-tls-local.cfg": {"LISTEN": "127.0.0.1:3380",
                                  "MANAGER": "manager.example.org:3443",
                                  "CA": "/etc/quorix/ca.pem", "NAME": "manager.example.org"},
        "haproxy-tls-remote.cfg": {"LISTEN": "0.0.0.0:3443", "MANAGER": "127.0.0.1:3380",
                                   "CERT": "/etc/quorix/manager.pem"},
    }

    def test_quoted_configurations(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        quoted = re.findall(r"<!-- tests/proxy/(\S+) -->\n```\w*\n(.*?)```", readme, re.S)
        self.assertEqual(sorted(name for name, _ in quoted), sorted(self.values))
        for name, block in quoted:
            with self.subTest(template=name):
                with open(os.path.join(HERE, name)) as f:
                    template = f.read()
                for key, value in self.values[name].items():
                    template = template.replace("@%s@" % key, value)
                lines = iter(line.strip() for line in template.splitlines())
                # Every quoted line is in the template, in the same order.
                for line in block.splitlines():
                    if line.strip():
                        self.assertIn(line.strip(), lines, block)


if __name__ == "__main__":
    unittest.main()
