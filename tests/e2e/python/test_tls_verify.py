"""Server certificate verification through ctypes: a connection at sslmode VERIFY-FULL to the
emulator's TLS port succeeds with the CA that signed its certificate and fails with the
verification texts otherwise. Certificates are made here with the openssl command."""
import os
import shutil
import subprocess
import tempfile
import unittest

import vellamar_host as host


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(cwd, name, cn):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-subj", "/CN=" + cn, "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and shutil.which("openssl"),
                     "needs the emulator program and the openssl command")
class VerifyFull(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()
        cls.dir = tempfile.mkdtemp(prefix="vellamar-tls-e2e-")
        d = cls.dir
        make_ca(d, "ca", "E2E Root")
        make_ca(d, "other", "E2E Stranger")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=db.test", cwd=d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:db.test,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
                "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem", cwd=d)
        cls.gateway = host.GatewayProcess("--address", "127.0.0.1", "--tls", "--cert", os.path.join(d, "server.pem"),
                                          "--key", os.path.join(d, "server.key"))
        cls.port = cls.gateway.port

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def connect(self, **extra):
        params = {"host": "127.0.0.1", "cop": "false", "https_port": str(self.port), "dbs_port": "1",
                  "logmech": "NONE", "sslmode": "VERIFY-FULL", "connect_timeout": "5000"}
        params.update(extra)
        return host.create_connection(self.lib, params)

    def close(self, handle):
        host.close_connection(self.lib, handle)

    def test_the_signing_ca_verifies(self):
        out = {}

        def run():
            out["result"] = self.connect(sslca=os.path.join(self.dir, "ca.pem"), log="2")
            if out["result"][1]:
                self.close(out["result"][1])

        log = host.capture_fd1(run, errors="replace")
        error, handle = out["result"]
        self.assertIsNone(error)
        self.assertNotEqual(handle, 0)
        # A literal IP address: the host names are not applicable, the IP SAN matches.
        self.assertIn("sCertStatus=V,PA,DU,TR,CY,HU,RU,IY,FY,SU", log)
        self.assertIn("state.PeerCertificates 1 of 1 which is the peer certificate", log)

    def test_other_ca_or_unusable_ca_fails(self):
        cases = [
            ("another CA", os.path.join(self.dir, "other.pem"),
             ["TLS certificate verification failed for VERIFY-FULL", "sslca CertPool rejected certificate",
              "System CertPool rejected certificate"]),
            ("missing file", os.path.join(self.dir, "missing.pem"),
             ["Unable to read PEM file " + os.path.join(self.dir, "missing.pem")]),
            ("no CA at all", "",
             ["TLS certificate verification failed for VERIFY-FULL", "System CertPool rejected certificate"]),
        ]
        for name, ca, fragments in cases:
            with self.subTest(name):
                error, handle = self.connect(sslca=ca)
                self.assertTrue(error)
                self.assertEqual(handle, 0)
                for fragment in fragments:
                    self.assertIn(fragment, error)


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and shutil.which("openssl"),
                     "needs the emulator program and the openssl command")
class UnreadableCaFiles(unittest.TestCase):
    """An sslca that names a folder, a FIFO or a file without permission is that file's failure:
    "Unable to read PEM file" with its cause at VERIFY-CA, and at PREFER the plain port instead."""

    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()
        cls.dir = tempfile.mkdtemp(prefix="vellamar-ca-files-e2e-")
        make_ca(cls.dir, "ca", "E2E Root")
        os.mkdir(os.path.join(cls.dir, "folder"))
        os.mkfifo(os.path.join(cls.dir, "fifo"))
        locked = os.path.join(cls.dir, "locked.pem")
        shutil.copy(os.path.join(cls.dir, "ca.pem"), locked)
        os.chmod(locked, 0)
        cls.tls = host.GatewayProcess("--address", "127.0.0.1", "--tls")
        # A gateway that offers only its plain port: PREFER may fall back to it.
        cls.plain = host.GatewayProcess("--address", "127.0.0.1", "--offers", "legacy")

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        cls.plain.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def connect(self, sslmode, sslca):
        return host.create_connection(self.lib, {
            "host": "127.0.0.1", "cop": "false", "https_port": str(self.tls.port), "dbs_port": str(self.plain.port),
            "logmech": "NONE", "sslmode": sslmode, "sslca": sslca, "connect_timeout": "5000"})

    def cases(self):
        out = [("folder", os.path.join(self.dir, "folder"), "Is a directory"),
               ("fifo", os.path.join(self.dir, "fifo"), "not a regular file")]
        if os.geteuid() != 0:  # root reads whatever the mode says
            out.append(("no permission", os.path.join(self.dir, "locked.pem"), "Permission denied"))
        return out

    def test_verify_ca_fails_with_the_files_error(self):
        for name, path, cause in self.cases():
            with self.subTest(name):
                error, handle = self.connect("VERIFY-CA", path)
                self.assertEqual(handle, 0)
                self.assertIn("Unable to read PEM file " + path, error)
                self.assertIn(cause, error)
                self.assertNotIn("Unexpected failure", error)

    def test_prefer_falls_back_to_the_plain_port(self):
        for name, path, _ in self.cases() + [("missing file", os.path.join(self.dir, "missing.pem"), "")]:
            with self.subTest(name):
                error, handle = self.connect("PREFER", path)
                self.assertIsNone(error)
                self.assertNotEqual(handle, 0)
                self.assertIsNone(host.close_connection(self.lib, handle))


if __name__ == "__main__":
    unittest.main()
