"""Opens and closes a VX2 connection from Python ctypes against the emulator program on loopback."""
import ctypes
import json
import os
import subprocess
import unittest

import vellamar_host as vh


class Emulator:
    """The emulator program on a loopback port; stopped when the test ends."""

    def __init__(self):
        self.proc = subprocess.Popen([os.environ["VELLAMAR_GATEWAY"], "--port", "0", "--address", "127.0.0.1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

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
        err, handle = vh.Slot(), ctypes.c_uint64(0)
        self.lib.libCreateConnection(0, b"py-e2e", self.gw.params(), err.ref, ctypes.byref(handle))
        self.assertIsNone(err.take(self.lib))
        self.assertNotEqual(handle.value, 0)
        close_err = vh.Slot()
        self.lib.libCloseConnection(0, handle.value, close_err.ref)
        self.assertIsNone(close_err.take(self.lib))

    def test_wrong_password(self):
        err, handle = vh.Slot(), ctypes.c_uint64(0)
        self.lib.libCreateConnection(0, b"py-e2e", self.gw.params(password="nope"), err.ref, ctypes.byref(handle))
        text = err.take(self.lib)
        self.assertIn("The UserId, Password or Account is invalid.", text)
        self.assertNotIn("nope", text)
        self.assertEqual(handle.value, 0)


if __name__ == "__main__":
    unittest.main()
