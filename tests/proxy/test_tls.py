# SPDX-License-Identifier: MIT
"""Encrypted across networks, with TLS outside the library and inside it. Outside: the library
talks plain HTTP to a local haproxy, which opens TLS to a haproxy in front of the demo Manager and
verifies its certificate. Inside: the library itself speaks TLS to a Manager written https://,
both to a TLS-ending haproxy in front of the plain demo Manager and to the demo Manager serving
TLS itself. The test makes its own certificate authorities and certificates; a certificate from
another authority, for another name or out of date must stop the call before any request
reaches the Manager."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from support import DemoManager, Sandbox  # noqa: E402
from proxies import OPENSSL, Proxy  # noqa: E402
from test_proxies import calls  # noqa: E402

NAME = "manager.test"
CONFIG = """[req]
distinguished_name = dn
[dn]
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:$ENV::SERVER_NAME
"""


class Authority:
    """A certificate authority of its own in folder, and the server certificates it signs."""

    def __init__(self, folder, name):
        self.folder = folder
        self.config = os.path.join(folder, "openssl.cnf")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        self.key, self.cert = self._path(name, "key"), self._path(name, "pem")
        self._openssl("req", "-x509", "-new", "-key", self._new_key(self.key), "-out", self.cert,
                      "-days", "2", "-subj", "/CN=%s" % name, "-extensions", "authority")

    def _path(self, name, suffix):
        return os.path.join(self.folder, "%s.%s" % (name.replace(" ", "-"), suffix))

    def _new_key(self, path):
        self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-out", path)
        return path

    def _openssl(self, *args, name=NAME):
        env = dict(os.environ, OPENSSL_CONF=self.config, SERVER_NAME=name)
        subprocess.run([OPENSSL, *args, *(["-config", self.config] if args[0] == "req" else [])],
                       env=env, check=True, capture_output=True)

    def server(self, name, label, days="2"):
        """A PEM file with the key and a certificate for name, as haproxy's crt takes it; days
        below 0 make one that has run out."""
        key, request = self._path(label, "key"), self._path(label, "csr")
        cert = self._path(label, "crt")
        self._openssl("req", "-new", "-key", self._new_key(key), "-out", request,
                      "-subj", "/CN=%s" % name, name=name)
        self._openssl("x509", "-req", "-in", request, "-CA", self.cert, "-CAkey", self.key,
                      "-set_serial", "0x%s" % os.urandom(8).hex(), "-days", days, "-out", cert,
                      "-extfile", self.config, "-extensions", "server", name=name)
        pem = self._path(label, "pem")
        with open(pem, "w") as out:
            for part in (cert, key):
                with open(part) as f:
                    out.write(f.read())
        return pem


class Tunnel:
    """The demo Manager behind a TLS-ending haproxy with certificate pem, and a local haproxy
    that opens TLS to it trusting only ca; the library talks to local.address."""

    def __init__(self, pem, ca):
        self.manager = DemoManager()
        self.proxies = []
        try:
            self.remote = self._proxy("haproxy-tls-remote.cfg", self.manager.address, CERT=pem)
            self.local = self._proxy("haproxy-tls-local.cfg", self.remote.address, CA=ca,
                                     NAME=NAME)
        except BaseException:
            self.stop()
            raise

    def _proxy(self, template, manager, **values):
        proxy = Proxy("haproxy", template, manager, **values)
        self.proxies.append(proxy)
        return proxy

    def stop(self):
        for proxy in self.proxies:
            proxy.stop()
        self.manager.stop()
        self.manager.log_file.close()


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if OPENSSL is None:
            raise RuntimeError("openssl is not installed (scripts/deps installs it)")
        cls.folder = tempfile.mkdtemp(prefix="quorix-tls-")
        ours = Authority(cls.folder, "Quorix test CA")
        theirs = Authority(cls.folder, "Another CA")
        cls.ca = ours.cert
        cls.certificates = {
            "right": ours.server(NAME, "manager"),
            "another authority": theirs.server(NAME, "impostor"),
            "another name": ours.server("elsewhere.test", "elsewhere"),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def tunnel(self, certificate):
        tunnel = Tunnel(self.certificates[certificate], self.ca)
        self.addCleanup(tunnel.stop)
        return tunnel

    def test_every_kind_of_call_through_the_tunnel(self):
        tunnel = self.tunnel("right")
        calls(self, tunnel.local.address, tunnel.manager.address)
        self.assertTrue(tunnel.manager.wait_for_log("status xml: reply"))
        log = tunnel.manager.log()
        self.assertEqual(log.count("echo "), 3, log)

    def test_a_wrong_certificate_stops_the_call(self):
        for certificate in ("another authority", "another name"):
            with self.subTest(certificate=certificate):
                tunnel = self.tunnel(certificate)
                box = Sandbox(self)
                r = box.run("--timeout", "10", "status", tunnel.local.address, timeout=30)
                self.assertNotEqual(r.returncode, 0, r.out)
                self.assertNotIn("<quorixreply>", r.out)
                # The local haproxy closes the connection without a byte of answer.
                self.assertEqual(r.err.splitlines()[-1],
                                 "quorix: status failed: QUORIXTRY_AGAIN (11002) Server error: "
                                 "Request timeout or incomplete replydata.")
                # Nothing reached the Manager: its log has its start line only.
                self.assertEqual(len(tunnel.manager.log().splitlines()), 1, tunnel.manager.log())


UNAVAILABLE = ("quorix: status failed: QUORIXCONNREFUSED (10061) Quorix manager unavailable: "
               "Manager unavailable.")


class Silent:
    """A server that takes connections and never says a word: a TLS handshake to it stalls."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def stop(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class LibraryTlsTest(unittest.TestCase):
    """The library's own TLS, trusting the test's authority through QUORIX_CA_FILE."""

    @classmethod
    def setUpClass(cls):
        if OPENSSL is None:
            raise RuntimeError("openssl is not installed (scripts/deps installs it)")
        cls.folder = tempfile.mkdtemp(prefix="quorix-tls-inside-")
        ours = Authority(cls.folder, "Quorix test CA")
        theirs = Authority(cls.folder, "Another CA")
        cls.ca = ours.cert
        cls.certificates = {
            "right": ours.server("localhost", "manager"),
            "another authority": theirs.server("localhost", "impostor"),
            "another name": ours.server("elsewhere.test", "elsewhere"),
            "out of date": ours.server("localhost", "expired", days="-1"),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        patch = mock.patch.dict(os.environ, QUORIX_CA_FILE=self.ca)
        patch.start()
        self.addCleanup(patch.stop)

    def manager(self, certificate=None):
        pem = self.certificates.get(certificate)
        manager = DemoManager(*(["--tls-cert", pem, "--tls-key", pem] if pem else []))
        self.addCleanup(manager.log_file.close)
        self.addCleanup(manager.stop)
        return manager

    def test_every_kind_of_call_to_a_tls_manager(self):
        manager = self.manager("right")
        calls(self, "https://localhost:%d" % manager.port, manager.address)
        self.assertEqual(manager.log().count("echo "), 3, manager.log())

    def test_every_kind_of_call_through_a_tls_ending_proxy(self):
        manager = self.manager()
        proxy = Proxy("haproxy", "haproxy-tls-remote.cfg", manager.address,
                      CERT=self.certificates["right"])
        self.addCleanup(proxy.stop)
        calls(self, "https://localhost:%s" % proxy.address.rsplit(":", 1)[1], manager.address)
        # The close_notify and the half-close reached the Manager behind it as the end of the
        # request: every request was read whole.
        self.assertEqual(manager.log().count("echo "), 3, manager.log())

    def test_through_a_forward_proxys_tunnel(self):
        manager = self.manager("right")
        proxy = Proxy("tinyproxy", "tinyproxy.conf", manager.address,
                      CONNECT_PORT=str(manager.port))
        self.addCleanup(proxy.stop)
        box = Sandbox(self)
        for profile in ("classic", "standard"):
            with self.subTest(profile=profile):
                # TLS goes through a tunnel without --proxy-tunnel: never in the clear to the
                # proxy.
                r = box.run("--profile", profile, "--proxy", "http://" + proxy.address,
                            "status", "https://localhost:%d" % manager.port)
                self.assertEqual(r.returncode, 0, r.err)
                self.assertIn("<listen>%s</listen>" % manager.address, r.out)
        self.assertEqual(proxy.log().count("CONNECT localhost:%d" % manager.port), 2, proxy.log())

    def test_the_ca_file_of_the_command_line(self):
        manager = self.manager("right")
        box = Sandbox(self)
        with mock.patch.dict(os.environ, QUORIX_CA_FILE=""):
            r = box.run("status", "https://localhost:%d" % manager.port)
            self.assertEqual(r.returncode, 3, r.err)
            r = box.run("--cacert", self.ca, "status", "https://localhost:%d" % manager.port)
            self.assertEqual(r.returncode, 0, r.err)
            r = box.run("--cacert", os.path.join(self.folder, "none.pem"), "status")
            self.assertEqual(r.returncode, 2, r.err)

    def test_a_manager_that_fails_verification_is_sent_nothing(self):
        for certificate, reason in (("another authority", "unable to get local issuer certificate"),
                                    ("another name", "hostname mismatch"),
                                    ("out of date", "certificate has expired")):
            with self.subTest(certificate=certificate):
                manager = self.manager(certificate)
                box = Sandbox(self)
                log = box.path("quorix.log")
                r = box.run("-t", "10", "-L", log, "-l", "1", "status",
                            "https://localhost:%d" % manager.port)
                self.assertEqual((r.returncode, r.out), (3, ""), r.err)
                self.assertEqual(r.err.splitlines()[-1],
                                 UNAVAILABLE + " (TLS with localhost port %d: certificate verify "
                                 "failed: %s)" % (manager.port, reason))
                with open(log) as f:
                    line = f.read()
                self.assertIn("[Err!] TLS with localhost port %d: certificate verify failed: "
                              % manager.port, line)
                self.assertIn(reason, line)
                self.assertFalse(manager.wait_for_log(" status ", timeout=0.5), manager.log())

    def test_a_server_that_speaks_no_tls_fails_within_the_limit(self):
        plain = self.manager()
        silent = Silent()
        self.addCleanup(silent.stop)
        # The plain Manager refuses the handshake as a request it cannot read; the silent one
        # holds it until the limit.
        for name, port, at_limit in (("plain", plain.port, False), ("stalled", silent.port, True)):
            with self.subTest(server=name):
                box = Sandbox(self)
                start = time.monotonic()
                r = box.run("-t", "2", "status", "https://localhost:%d" % port)
                took = time.monotonic() - start
                self.assertEqual(r.returncode, 3, r.err)
                self.assertTrue(r.err.splitlines()[-1].startswith(
                    UNAVAILABLE + " (TLS with localhost port %d: " % port), r.err)
                if at_limit:
                    self.assertGreater(took, 1.9)
                self.assertLess(took, 4.0)


if __name__ == "__main__":
    unittest.main()
