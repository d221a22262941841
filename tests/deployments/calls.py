# SPDX-License-Identifier: MIT
"""The calls every deployment test makes through the quorix client, in each sending profile: a
reply, raw HTML, a fault, a 5 MB answer and a status request. A combination that works must give
exactly what the Manager wrote; one that cannot work must fail cleanly: a result code, nothing on
standard output, and within its time limit."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from support import Sandbox, request  # noqa: E402

# The profile comes from the arguments alone, and every call goes straight to its address.
for name in ("QUORIX_PROFILE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
    os.environ.pop(name, None)

WORKS = "works"
# Works or fails cleanly, as a race in the server decides.
EITHER = "either"
DECLARATION = '<?xml version="1.0" encoding="ISO-8859-1"?>'
DATA = '<item n="1">caf\xe9 &amp; more</item>'
BIG = "<big>%s</big>" % ("0123456789abcdef" * (5 * 1024 * 1024 // 16))
HTML_DATA = "&lt;p&gt;Hello &amp;amp; world&lt;/p&gt;"
FAULT_LINE = ("quorix: send failed: QUORIXTRY_AGAIN (11002) Server error: Cannot read request: "
              "no requestdata element.")
# The time limit of a call that is expected to fail: short, as it may be a time-out.
FAIL_LIMIT = 4
# Why the library says a call failed.
CLOSED = "Request timeout or incomplete replydata."
REFUSED = "HTTP fault, probably talking to unknown server."


def profile_arguments(profile):
    """The client's arguments for a profile; the classic profile is the client left as it is."""
    return [] if profile == "classic" else ["--profile", profile]


def reply(server, data, fmt="xml"):
    return ('%s<vorel version="1.0"><quorixreply><user sid=""/><client host="tester"/>'
            '<server host="%s"/><service name="tests"/><replydata format="%s" origin="" '
            'entrypoint="" status="ok">%s</replydata></quorixreply></vorel>'
            % (DECLARATION, server, fmt, data))


def calls(test, address, manager, profile, expect):
    """Makes every kind of call to address, where the Manager listening on manager answers.
    expect is WORKS, EITHER or a clean failure: its exit status, or the status and a text that
    the failure's message holds; or a dictionary of these by the name of a call, with None for
    the others."""
    box = Sandbox(test)
    no_data = request(address, "").replace('<requestdata format="xml"></requestdata>', "")
    cases = [  # name, client arguments, request, exit status, standard output, last error line
        ("reply", [], request(address, DATA), 0, reply(manager, DATA), None),
        ("raw html", ["--raw"], request(address, HTML_DATA, "html"), 0,
         "<p>Hello &amp; world</p>", None),
        ("fault", [], no_data, 1, "", FAULT_LINE),
        ("5 MB answer", [], request(address, BIG), 0, reply(manager, BIG), None),
        ("status", [], None, 0, None, None),
    ]
    for name, args, document, status, out, err in cases:
        expected = expect.get(name, expect.get(None)) if isinstance(expect, dict) else expect
        limit = 30 if expected in (WORKS, EITHER) else FAIL_LIMIT
        with test.subTest(call=name, profile=profile):
            command = [*profile_arguments(profile), *args, "--timeout", str(limit)]
            if document is None:
                command += ["status", address]
            else:
                command += ["send", box.write("request.xml", document)]
            start = time.monotonic()
            r = box.run(*command, timeout=limit + 30)
            took = time.monotonic() - start
            detail = "%s\n%s" % (r.out[:300], r.err[-600:])
            last = r.err.splitlines()[-1] if r.err else ""
            if expected == EITHER:
                worked = (r.returncode == status and (out is None or r.out == out) and
                          (err is None or last == err))
                expected = WORKS if worked else r.returncode
            if expected != WORKS:
                expected, why = expected if isinstance(expected, tuple) else (expected, "")
                # A clean failure: its code, nothing written, the limit kept.
                if "--raw" in args and r.returncode == 0:
                    # Raw mode writes a fault as its error page.
                    test.assertIn("<H2>Quorix Error</H2>", r.out)
                    test.assertIn(why, r.out)
                else:
                    test.assertIn(r.returncode, (1, 3, 4, 5), detail)
                    test.assertEqual((r.returncode, r.out), (expected, ""), detail)
                    test.assertRegex(last, "^quorix: (send|status) failed: ", detail)
                    test.assertNotEqual(last, FAULT_LINE, "the Manager's fault came through")
                    test.assertIn(why, last)
                test.assertLess(took, limit + 2, detail)
            elif out is None:
                test.assertEqual(r.returncode, 0, detail)
                test.assertIn("<listen>%s</listen>" % manager, r.out)
                test.assertIn("<state>running</state>", r.out)
            else:
                test.assertEqual((r.returncode, r.out == out), (status, True), detail)
                if err is not None:
                    test.assertEqual(last, err)
