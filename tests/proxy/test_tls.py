# SPDX-License-Identifier: MIT
"""Encrypted across networks without TLS in the library: the library talks plain HTTP to a local
haproxy, which opens TLS to a haproxy in front of the demo Manager and verifies its certificate.
The test makes its own certificate authorities and certificates; a certificate from another
authority, or for another name, must stop the call before any request reaches the Manager."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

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

    def server(self, name, label):
        """A PEM file with the key and a certificate for name, as haproxy's crt takes it."""
        key, request = self._path(label, "key"), self._path(label, "csr")
        cert = self._path(label, "crt")
        self._openssl("req", "-new", "-key", self._new_key(key), "-out", request,
                      "-subj", "/CN=%s" % name, name=name)
        self._openssl("x509", "-req", "-in", request, "-CA", self.cert, "-CAkey", self.key,
                      "-set_serial", "0x%s" % os.urandom(8).hex(), "-days", "2", "-out", cert,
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


if __name__ == "__main__":
    unittest.main()
