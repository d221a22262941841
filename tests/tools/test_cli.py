# SPDX-License-Identifier: MIT
"""The quorix command-line client against the demo Manager: what it prints, where, with which
exit status, and what it says about bad input."""
import os
import re
import socket
import time
import unittest

from support import SOURCE_DIR, DemoManager, Sandbox, free_port, request

CODES = [("QUORIXEFAULT", 10014, "Bad argument"),
         ("QUORIXDOWN", 10050, "Quorix subsystem is down"),
         ("QUORIXTIMEDOUT", 10060, "Request timed out"),
         ("QUORIXCONNREFUSED", 10061, "Quorix manager unavailable"),
         ("QUORIXSYSNOTREADY", 10091, "Quorix subsystem unavailable"),
         ("QUORIXNOTINITIALISED", 10093, "Successful Quorix startup not yet performed"),
         ("QUORIXTRY_AGAIN", 11002, "Server error"),
         ("QUORIXINPROGRESS", 10036, "Call in progress")]
OPTIONS = ["--timeout", "--raw", "--format", "--manager", "--reply", "--fault", "--log",
           "--log-level", "--dump", "--parallel", "--verbose", "--profile", "--proxy",
           "--noproxy", "--proxy-tunnel", "--help", "--version"]


class WithManager(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = DemoManager()

    @classmethod
    def tearDownClass(cls):
        cls.manager.__exit__()

    def setUp(self):
        self.box = Sandbox(self)


class StatusTest(WithManager):
    def test_status_in_every_reply_format(self):
        address = self.manager.address
        cases = [
            ([], ['<quorixreply>', '<replydata format="xml"', "<listen>%s</listen>" % address]),
            (["--raw"], ['<?xml version="1.0" encoding="ISO-8859-1"?><status>', "<state>running"]),
            (["--raw", "-F", "html"], ["<!DOCTYPE HTML", "<TD>%s</TD>" % address, "</HTML>"]),
            (["--raw", "-F", "WML"], ["<wml>", "Listening on: %s<br/>" % address, "</wml>"]),
            (["--raw", "-F", "text"], ["Quorix Manager status\n", "Listening on: %s\n" % address]),
            (["-F", "plain"], ['<replydata format="plain"', "<htmldata>Quorix Manager status"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.box.run("status", address, *args)
                self.assertEqual((r.returncode, r.err), (0, ""))
                for text in expected:
                    self.assertIn(text, r.out)

    def test_manager_option_names_the_status_manager(self):
        r = self.box.run("status", "--manager", self.manager.address)
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn("<quorixreply>", r.out)


class SendTest(WithManager):
    def test_request_data_comes_back_in_the_format_asked_for(self):
        data = '<p class="x">Caf\xe9 &amp; cr\xe8me</p>'
        cases = [
            ("xml", [], ['<replydata format="xml"', data]),
            ("xml", ["--raw"], ['<?xml version="1.0" encoding="ISO-8859-1"?><p class="x">']),
            ("html", [], ['<replydata format="html"',
                          "<htmldata>&lt;p class=&quot;x&quot;&gt;Caf\xe9 &amp; cr\xe8me&lt;/p&gt;</htmldata>"]),
            ("html", ["--raw"], ['<p class="x">Caf\xe9 & cr\xe8me</p>']),
            ("plain", ["--raw"], ['<p class="x">Caf\xe9 & cr\xe8me</p>']),
            ("wml", ["--raw"], ['<p class="x">Caf\xe9 & cr\xe8me</p>']),
        ]
        for fmt, args, expected in cases:
            with self.subTest(fmt=fmt, args=args):
                path = self.box.write("req.xml", request(self.manager.address, data, fmt))
                r = self.box.run("send", path, *args)
                self.assertEqual((r.returncode, r.err), (0, ""))
                for text in expected:
                    self.assertIn(text, r.out)

    def test_standard_input_and_edits(self):
        doc = request("", "<a>hi</a>", "xml").encode("latin-1")
        # Without --manager the request names no Manager and goes to localhost:3380, which is
        # not the demo Manager; with it, the request reaches the demo Manager.
        r = self.box.run("send", "-", "--manager", self.manager.address, stdin=doc)
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn("<replydata format=\"xml\" origin=\"\" entrypoint=\"\" status=\"ok\">"
                      "<a>hi</a></replydata>", r.out)
        r = self.box.run("send", "-", "-m", self.manager.address, "-F", "plain", "-r", stdin=doc)
        self.assertEqual((r.returncode, r.out), (0, "<a>hi</a>"))
        # A request without a server element gets one.
        bare = doc.replace(b'<server host=""/>', b"")
        r = self.box.run("send", "-", "-m", self.manager.address, stdin=bare)
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn('<server host="%s"/>' % self.manager.address, r.out)

    def test_sample_request(self):
        r = self.box.run("send", "-m", self.manager.address, "--raw",
                         os.path.join(SOURCE_DIR, "examples", "request.xml"))
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn("<b>quorix</b>", r.out)

    def test_reply_file(self):
        path = self.box.write("req.xml", request(self.manager.address, "<a/>"))
        r = self.box.run("send", path, "-o", "reply.xml")
        self.assertEqual((r.returncode, r.out, r.err), (0, "", ""))
        with open(self.box.path("reply.xml"), encoding="latin-1") as f:
            self.assertIn("<quorixreply>", f.read())

    def test_log_and_dump(self):
        os.mkdir(self.box.path("dumps"))
        path = self.box.write("req.xml", request(self.manager.address, "<a/>"))
        r = self.box.run("send", path, "--log", "q.log", "--log-level", "6", "--dump", "dumps")
        self.assertEqual(r.returncode, 0, r.err)
        dumps = sorted(os.listdir(self.box.path("dumps")))
        self.assertEqual([d.split("_")[0] for d in dumps], ["rep", "req"], dumps)
        self.assertGreater(os.path.getsize(self.box.path("q.log")), 0)


DELAY = 0.2  # seconds the slow Manager waits before each answer


class SeveralFilesTest(WithManager):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.slow = DemoManager("--delay", str(int(DELAY * 1000)))

    @classmethod
    def tearDownClass(cls):
        cls.slow.__exit__()
        super().tearDownClass()

    def numbered(self, count, server):
        return [self.box.write("r%d.xml" % i, request(server, "<n>%d</n>" % i, "plain"))
                for i in range(count)]

    def test_replies_in_the_order_of_the_files_sent_n_at_a_time(self):
        files = self.numbered(4, self.slow.address)
        expected = "".join("<n>%d</n>" % i for i in range(4))
        # One at a time the four take four delays; four at a time, about one.
        for args, low, high in [([], 4 * DELAY, None), (["-j", "4"], DELAY, 3 * DELAY),
                                (["--parallel=3"], 2 * DELAY, None)]:
            with self.subTest(args=args):
                start = time.monotonic()
                r = self.box.run("send", "--raw", *args, *files)
                elapsed = time.monotonic() - start
                self.assertEqual((r.returncode, r.out, r.err), (0, expected, ""))
                self.assertGreaterEqual(elapsed, low)
                if high:
                    self.assertLess(elapsed, high)

    def test_each_failure_names_its_file_and_the_first_sets_the_status(self):
        # The first file's answer comes last, yet its reply comes first.
        good = [self.box.write("slow.xml", request(self.slow.address, "<n>0</n>", "plain")),
                self.box.write("fast.xml", request(self.manager.address, "<n>1</n>", "plain"))]
        bad = self.box.write("bad.xml", request(self.manager.address, "<a><b></a>"))
        port = free_port()
        refused = self.box.write("refused.xml", request("127.0.0.1:%d" % port, "<a/>"))
        lines = {bad: ("<quorixfault>", r"^quorix: send '%s' failed: QUORIXTRY_AGAIN \(11002\) "
                       r"Server error: Cannot read request: the document is not well-formed\.$"),
                 refused: (r"^quorix: send '%s' failed: QUORIXCONNREFUSED \(10061\) Quorix "
                           r"manager unavailable: Manager unavailable\. \(connect to 127\.0\.0\.1 "
                           r"port " + str(port) + r": Connection refused\)$",)}
        for order, status in [([bad, refused], 1), ([refused, bad], 3)]:
            with self.subTest(first=os.path.basename(order[0])):
                r = self.box.run("send", "-j", "4", "--raw", good[0], *order, good[1])
                self.assertEqual((r.returncode, r.out), (status, "<n>0</n><n>1</n>"))
                expected = [p % re.escape(f) if "%s" in p else re.escape(p)
                            for f in order for p in lines[f]]
                got = r.err.splitlines()
                self.assertEqual(len(got), len(expected), r.err)
                for line, pattern in zip(got, expected):
                    self.assertRegex(line, pattern)

    def test_edits_log_and_dumps_of_every_session(self):
        files = self.numbered(5, "")
        os.mkdir(self.box.path("dumps"))
        r = self.box.run("send", "-j", "3", "-m", self.manager.address, "-F", "html", "-r",
                         "--log", "q.log", "--dump", "dumps", *files)
        self.assertEqual((r.returncode, r.out, r.err),
                         (0, "".join("<n>%d</n>" % i for i in range(5)), ""))
        dumps = os.listdir(self.box.path("dumps"))
        self.assertEqual(sorted(d.split("_")[0] for d in dumps), ["rep"] * 5 + ["req"] * 5)
        with open(self.box.path("q.log"), encoding="latin-1") as f:
            self.assertEqual(f.read().count("Reading request from memory"), 5)


class FailureTest(WithManager):
    def assert_one_line(self, r, status, pattern):
        self.assertEqual(r.returncode, status, r.err)
        self.assertEqual(r.out, "")
        lines = r.err.splitlines()
        self.assertEqual(len(lines), 1, r.err)
        self.assertRegex(lines[0], pattern)

    def test_manager_faults(self):
        # The Manager's fault goes to standard error, then the summary line; exit status 1.
        # Each names the demo Manager so that the library delivers it.
        server = '<server host="%s"/>' % self.manager.address
        bad = [('<?xml version="1.0"?><other>%s</other>' % server, "no vorel root element"),
               ('<vorel version="1.0"><quorixreply>%s<replydata/></quorixreply></vorel>' % server,
                "a quorixreply element is not a request"),
               ('<vorel version="1.0"><quorixrequest>%s</quorixrequest></vorel>' % server,
                "no requestdata element"),
               (request(self.manager.address, "<a><b></a>"), "the document is not well-formed")]
        for doc, why in bad:
            with self.subTest(why=why):
                path = self.box.write("bad.xml", doc)
                r = self.box.run("send", path)
                self.assertEqual((r.returncode, r.out), (1, ""))
                fault, summary = r.err.splitlines()
                self.assertIn("<quorixfault>", fault)
                self.assertIn("<faultcode>400</faultcode>", fault)
                self.assertRegex(summary, r"^quorix: send failed: QUORIXTRY_AGAIN \(11002\) "
                                 r"Server error: Cannot read request: %s" % why)
                r = self.box.run("send", path, "-e", "fault.xml")
                self.assert_one_line(r, 1, "QUORIXTRY_AGAIN")
                with open(self.box.path("fault.xml"), encoding="latin-1") as f:
                    self.assertIn(why, f.read())

    def test_bad_input(self):
        missing = self.box.path("missing.xml")
        unreachable = "127.0.0.1:%d" % free_port()
        cases = [
            (["--bogus"], 2, r"^quorix: unknown option --bogus"),
            (["-x", "status"], 2, r"^quorix: unknown option -x"),
            (["status", "-t"], 2, r"^quorix: option -t needs a value"),
            (["status", "--timeout", "soon"], 2, r"timeout 'soon' is not a whole number"),
            (["status", "-F", "pdf"], 2, r"unknown reply format 'pdf'"),
            ([], 2, r"no command given"),
            (["fetch"], 2, r"unknown command 'fetch'"),
            (["send"], 2, r"send needs a request file"),
            (["status", "a", "b"], 2, r"unexpected argument 'b'"),
            (["send", "-j", "0", "a"], 2, r"parallel '0' is not a number from 1 to 1024"),
            (["status", "--parallel", "2"], 2, r"--parallel is for send"),
            (["status", "--profile", "modern"], 2, r"unknown profile 'modern' \(classic or "
                                                   r"standard\)"),
            (["status", "--profile"], 2, r"^quorix: option --profile needs a value"),
            (["status", "--proxy"], 2, r"^quorix: option --proxy needs a value"),
            (["status", "--proxy", "http://p:1", "--noproxy"], 2, r"either --proxy or --noproxy"),
            (["send", "a.xml", "-"], 2, r"standard input \(-\) can be sent only alone"),
            (["send", "-o", "r.xml", "a", "b"], 2, r"--reply FILE takes one reply"),
            (["send", "-e", "f.xml", "a", "b"], 2, r"--fault FILE takes one fault"),
            (["status", "-l", "5"], 2, r"--log-level needs --log"),
            (["status", "--dump", "nowhere"], 2, r"dump folder 'nowhere' is not a folder"),
            (["status", "-o", "/nonexistent/dir/r.xml"], 2, r"reply file .* cannot be written"),
            (["send", missing], 2, r"^quorix: cannot read request file '.*missing.xml': "
                                   r"No such file or directory$"),
            (["send", "."], 2, r"cannot read request file '.': Is a directory"),
            (["status", unreachable], 3, r"^quorix: status failed: QUORIXCONNREFUSED \(10061\) "
                                         r"Quorix manager unavailable: Manager unavailable\. "
                                         r"\(connect to 127\.0\.0\.1 port %s: Connection "
                                         r"refused\)$" % unreachable.split(":")[1]),
            (["status", "127.0.0.1:99999"], 2, r"^quorix: status 127\.0\.0\.1:99999: bad port "
                                               r"'99999' \(a number from 1 to 65535\)"),
            (["status", "localhost:x"], 2, r"bad port 'x'"),
            (["status", "localhost:"], 2, r"bad port ''"),
            (["-m", "a b:80", "status"], 2, r"^quorix: --manager a b:80: bad host 'a b'"),
            (["status", "[::1:80"], 2, r"bad IPv6 address in '\[::1:80'"),
            (["status", "[::1]x"], 2, r"bad host '\[::1\]x'"),
            (["-m", "h:0", "send", missing], 2, r"bad port '0'"),
            (["-v", "-L", "log", "status"], 2, r"--verbose .* does not go with --log"),
            (["-v", "send", "a", "b"], 2, r"--verbose follows one call"),
            (["status", "--raw", "-F", "html", unreachable], 3, r"QUORIXCONNREFUSED \(10061\)"),
        ]
        for args, status, pattern in cases:
            with self.subTest(args=args):
                self.assert_one_line(self.box.run(*args), status, pattern)
        self.assertEqual(self.box.files(), [])

    def test_timeout(self):
        # A Manager that takes the connection and never answers.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            address = "127.0.0.1:%d" % silent.getsockname()[1]
            r = self.box.run("status", address, "--timeout", "1")
        self.assert_one_line(r, 4, r"^quorix: status failed: QUORIXTIMEDOUT \(10060\) "
                                   r"Request timed out: .* \(receive from 127\.0\.0\.1 port "
                                   r"%s: no answer within 1 s\)$" % address.split(":")[1])

    def test_verbose_shows_each_step_with_its_time(self):
        steps = [r"resolving 127\.0\.0\.1, connecting to port %d" % self.manager.port,
                 r"connected to 127\.0\.0\.1 port %d; sending \d+ bytes" % self.manager.port,
                 r"sent \d+ bytes; waiting for the answer",
                 r"received \d+ bytes: HTTP/1\.1 200 OK"]
        r = self.box.run("-v", "status", self.manager.address)
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn("<quorixreply>", r.out)
        lines = r.err.splitlines()
        for line in lines:
            self.assertRegex(line, r"^\* \d+\.\d{3} s ")
        text = "\n".join(lines)
        at = 0
        for step in steps:
            found = re.compile(step).search(text, at)
            self.assertIsNotNone(found, "%s not after %d in:\n%s" % (step, at, text))
            at = found.end()
        # A failure shows the step that failed, then its summary line.
        r = self.box.run("--verbose", "status", "127.0.0.1:%d" % free_port())
        self.assertEqual(r.returncode, 3)
        self.assertRegex(r.err, r"\* \d+\.\d{3} s connect to 127\.0\.0\.1 port \d+: "
                                r"Connection refused\n")
        self.assertRegex(r.err.splitlines()[-1], r"^quorix: status failed: QUORIXCONNREFUSED")


class DocumentationTest(unittest.TestCase):
    def test_help_and_man_page_cover_every_option_and_result_code(self):
        box = Sandbox(self)
        r = box.run("--help")
        self.assertEqual((r.returncode, r.err), (0, ""))
        with open(os.path.join(SOURCE_DIR, "tools", "quorix", "quorix.1")) as f:
            man = f.read().replace("\\-", "-")
        for option in OPTIONS:
            self.assertIn(option, r.out)
            self.assertIn(option, man)
        for name, value, text in CODES:
            self.assertIn(name, man)
            self.assertIn("%s (%d)" % (name, value), r.out)
            self.assertIn(text, man)
            self.assertRegex(man, r"%s.*\(%d\)" % (re.escape(name), value))


if __name__ == "__main__":
    unittest.main()
