"""Connection creation through ctypes (by-value family) against the emulator program: logon
mechanism NONE at every sslmode, plain and TLS, directly and through a CONNECT proxy; every socket
the driver opened is closed once the connection is."""
import os
import unittest

import vellamar_host as host


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY"), "needs the emulator program")
class Connect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()

    def gateway(self, *args):
        g = host.GatewayProcess(*args)
        self.addCleanup(g.stop)
        return g

    def create(self, params):
        return host.create_connection(self.lib, params)

    def close(self, handle):
        return host.close_connection(self.lib, handle)

    def test_logmech_none_at_every_sslmode(self):
        for sslmode, tls in (("DISABLE", False), ("ALLOW", False), ("PREFER", True), ("REQUIRE", True)):
            with self.subTest(sslmode=sslmode):
                plain, secure = self.gateway(), self.gateway("--tls")
                params = {"host": "127.0.0.1", "cop": "false", "logmech": "NONE", "sslmode": sslmode,
                          "dbs_port": str(plain.port), "https_port": str(secure.port)}
                err, handle = self.create(params)
                self.assertIsNone(err)
                self.assertNotEqual(handle, 0)
                chosen = secure if tls else plain
                self.assertGreaterEqual(int(chosen.stats()["received"]), 1)
                self.assertIsNone(self.close(handle))
                for g in (plain, secure):
                    s = g.wait_all_closed()
                    self.assertEqual(s["accepted"], s["closed"], sslmode)

    def test_tls_through_the_connect_proxy(self):
        plain, secure = self.gateway(), self.gateway("--tls", "--connect-proxy")
        # The loopback address is on the built-in bypass list; a list of our own makes the
        # driver take the proxy.
        params = {"host": "127.0.0.1", "cop": "false", "logmech": "NONE", "sslmode": "REQUIRE",
                  "dbs_port": str(plain.port), "https_port": str(secure.port),
                  "https_proxy": f"http://127.0.0.1:{secure.proxy_port}", "proxy_bypass_hosts": "nothing.example"}
        err, handle = self.create(params)
        self.assertIsNone(err)
        self.assertIsNone(self.close(handle))
        s = secure.wait_all_closed()
        self.assertEqual(s["accepted"], "1")
        self.assertEqual(s["closed"], "1")

    def test_prefer_refusal_names_the_ports(self):
        plain, secure = self.gateway(), self.gateway("--tls", "--listen", "refuse")
        params = {"host": "127.0.0.1", "cop": "false", "logmech": "NONE", "sslmode": "PREFER",
                  "dbs_port": str(plain.port), "https_port": str(secure.port)}
        err, handle = self.create(params)
        self.assertIn(f"sslmode=PREFER cannot use Vellamar port {plain.port} connection", err)
        s = plain.wait_all_closed()
        self.assertEqual(s["accepted"], s["closed"])


if __name__ == "__main__":
    unittest.main()
