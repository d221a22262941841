# SPDX-License-Identifier: MIT
"""The life of the library in a process: each case runs in a fresh Python process, because the
library can be started only once per process."""
import os
import re
import subprocess
import sys
import textwrap
import unittest

import quorix

from support import DemoManager


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def run(script, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                          env=dict(os.environ, **env), capture_output=True, text=True, timeout=60)


def readme_examples(heading, language):
    """The code blocks in language of the README's section that starts with heading."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n" + heading):]
    section = re.split(r"\n##", section[len(heading) + 1:])[0]
    return re.findall(r"```%s\n(.*?)```" % language, section, re.S)


class LifecycleTest(unittest.TestCase):
    def test_context_manager_starts_and_cleans_up_once(self):
        manager = DemoManager()
        try:
            r = run("""
                import quorix, sys
                with quorix.Client() as c:
                    assert "<quorixreply>" in c.status(sys.argv[1] if len(sys.argv) > 1 else %r)
                try:
                    c.status(None)
                except quorix.QuorixError as e:
                    print(e.name)
                try:
                    quorix.Client().start()
                except quorix.QuorixError as e:
                    print(e.code, "cleaned up" in str(e))
                """ % manager.address)
        finally:
            self.assertEqual(manager.stop(), 0)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n"), ["QUORIXNOTINITIALISED", "10014 True", ""])

    def test_cleanup_on_an_exception_inside_the_block(self):
        r = run("""
            import quorix
            try:
                with quorix.Client() as c:
                    raise KeyError("x")
            except KeyError:
                pass
            try:
                c.status(None)
            except quorix.QuorixError as e:
                print(e.code)
            """)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "10093"), r.stderr)

    def test_sessions_need_the_library_started(self):
        r = run("""
            import quorix
            for step in ("before", "after"):
                try:
                    session = quorix.Session()
                    print(step, "made")
                except quorix.QuorixError as e:
                    print(step, e.name)
                if step == "before":
                    client = quorix.Client().start()
                    kept = quorix.Session()
                    client.close()
            try:
                kept.status(None)
            except quorix.QuorixError as e:
                print("kept", e.name)
            kept.close()
            """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n"), ["before QUORIXNOTINITIALISED",
                                                "after QUORIXNOTINITIALISED",
                                                "kept QUORIXNOTINITIALISED", ""])

    def test_readme_examples_of_many_calls_at_once(self):
        examples = readme_examples("### Many calls at once from Python", "python")
        self.assertEqual(len(examples), 2)
        manager = DemoManager()
        try:
            for example in examples:
                with self.subTest(example=example[:60]):
                    r = run(example.replace("127.0.0.1:3380", manager.address))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(re.findall(r"call \d", r.stdout),
                                     ["call %d" % n for n in range(8)])
        finally:
            self.assertEqual(manager.stop(), 0)

    def test_library_that_cannot_be_found(self):
        r = run("""
            import quorix
            try:
                quorix.Client()
            except OSError as e:
                print(e)
            """, QUORIX_LIBRARY="/nonexistent/libquorix.so.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cannot load the quorix library (/nonexistent/libquorix.so.1", r.stdout)

    def test_explicit_path_wins(self):
        library = os.environ.get("QUORIX_LIBRARY") or next(
            c for c in quorix.library_candidates() if os.path.isabs(c))
        r = run("""
            import quorix
            lib = quorix.load_library(%r)
            print(lib._name)
            """ % library, QUORIX_LIBRARY="/nonexistent/libquorix.so.1")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, library), r.stderr)


if __name__ == "__main__":
    unittest.main()
