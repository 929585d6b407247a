"""Opens and closes a VX2 connection from Python ctypes against the emulator program on loopback."""
import json
import os
import unittest

import vellamar_host as vh


class Emulator(vh.GatewayProcess):
    """The emulator program on a loopback port; stopped when the test ends."""

    def __init__(self):
        super().__init__("--address", "127.0.0.1")

    def params(self, **extra):
        p = {"host": "127.0.0.1", "cop": "false", "sslmode": "DISABLE", "dbs_port": str(self.port),
             "user": "guest", "password": "please"}
        p.update(extra)
        return json.dumps(p).encode()


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY"), "needs the emulator program")
class Vx2Logon(unittest.TestCase):
    def setUp(self):
        self.lib = vh.load()
        self.gw = Emulator()
        self.addCleanup(self.gw.stop)

    def test_open_and_close(self):
        err, handle = vh.create_connection(self.lib, self.gw.params(), b"py-e2e")
        self.assertIsNone(err)
        self.assertNotEqual(handle, 0)
        self.assertIsNone(vh.close_connection(self.lib, handle))

    def test_wrong_password(self):
        text, handle = vh.create_connection(self.lib, self.gw.params(password="nope"), b"py-e2e")
        self.assertIn("The UserId, Password or Account is invalid.", text)
        self.assertNotIn("nope", text)
        self.assertEqual(handle, 0)


if __name__ == "__main__":
    unittest.main()
