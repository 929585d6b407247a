"""The utility exports through ctypes, the export list, start-up and the trace lines."""
import ctypes
import subprocess
import sys
import threading
import unittest

import vellamar_host as host
from vellamar_host import Slot


def messages(output):
    """The message part of each BINDSIDE line."""
    out = []
    for line in output.splitlines():
        head, _, rest = line.partition(" BINDSIDE-")
        out.append(rest.split(" ", 2)[2] if rest else line)
    return out


class ExportList(unittest.TestCase):
    def test_exactly_the_39_exports(self):
        nm = subprocess.run(["nm", "-D", "--defined-only", host.library_path()],
                            check=True, capture_output=True, text=True).stdout
        names = sorted(line.split()[-1] for line in nm.splitlines() if line.strip())
        self.assertEqual(names, host.EXPORTS)
        self.assertEqual(len(names), 39)


class StartUp(unittest.TestCase):
    def test_calls_right_after_load_wait_and_succeed(self):
        # A fresh process, so the start-up really is in progress when the threads call.
        script = r'''
import ctypes, sys, threading
lib = ctypes.CDLL(sys.argv[1])
lib.libGetRandomBytes.argtypes = [ctypes.c_uint64, ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
lib.libFreePointer.argtypes = [ctypes.c_uint64, ctypes.c_void_p]
results = []
go = threading.Barrier(8)
def call():
    go.wait()
    err, buf = ctypes.c_void_p(), ctypes.c_void_p()
    lib.libGetRandomBytes(0, 16, ctypes.byref(err), ctypes.byref(buf))
    results.append((err.value, bool(buf.value)))
    lib.libFreePointer(0, buf.value)
threads = [threading.Thread(target=call) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert results == [(None, True)] * 8, results
print("ok")
'''
        run = subprocess.run([sys.executable, "-c", script, host.library_path()],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), "ok")


class Utilities(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()

    def combine(self, first, second):
        err, out = Slot(), Slot()
        self.lib.libCombineJSON(first, second, err.ref, out.ref)
        return out.take(self.lib), err.take(self.lib)

    def test_combine_json_bytes(self):
        cases = [
            (b'{"c":"t","b":{"x":"1"}}', b'{"b":{"y":"2"},"a":"u"}', '{"a":"u","b":{"y":"2"},"c":"t"}'),
            (b'{"n":123456789012345678,"e":1e21,"s":1e-7}', b"{}", '{"e":1e+21,"n":123456789012345680,"s":1e-7}'),
            (b'{"h":"<&>\xe2\x80\xa8"}', b'{"a":"1","a":"2"}', '{"a":"2","h":"\\u003c\\u0026\\u003e\\u2028"}'),
        ]
        for first, second, expected in cases:
            combined, error = self.combine(first, second)
            self.assertIsNone(error)
            self.assertEqual(combined, expected)

    def test_combine_json_errors(self):
        for first in [b"[1]", b"{", b'{"a":"\xff"}', None]:
            err, out = Slot(), Slot()
            self.lib.libCombineJSON(first, b"{}", err.ref, out.ref)
            self.assertIsNone(out.value.value)
            self.assertTrue(err.take(self.lib))

    def test_parse_params(self):
        err, log = Slot(), ctypes.c_uint64(77)
        self.lib.libParseParams(b'{"host":"127.0.0.1","log":"6"}', err.ref, ctypes.byref(log))
        self.assertIsNone(err.take(self.lib))
        self.assertEqual(log.value, 6)
        self.lib.libParseParams(b"{}", err.ref, ctypes.byref(log))
        self.assertTrue(err.take(self.lib).startswith("A hostname or IP address must be specified for the host connection parameter\n at "))
        log.value = 77
        self.lib.libParseParams(b"{not json", err.ref, ctypes.byref(log))
        self.assertTrue(err.take(self.lib))
        self.assertEqual(log.value, 77)

    def test_random_bytes(self):
        err, buf = Slot(), Slot()
        self.lib.libGetRandomBytes(0, 0, err.ref, buf.ref)
        self.assertIsNone(err.value.value)
        self.assertTrue(buf.value.value)  # a valid empty allocation
        self.lib.libFreePointer(0, buf.value)

        err, buf = Slot(), Slot()
        self.lib.libGetRandomBytes(0, 16, err.ref, buf.ref)
        self.assertIsNone(err.value.value)
        first = host.take_bytes(self.lib, buf.value.value, 16)
        self.lib.libGetRandomBytes(0, 16, err.ref, buf.ref)
        self.assertNotEqual(first, host.take_bytes(self.lib, buf.value.value, 16))

        err, buf = Slot(), Slot()
        self.lib.libGetRandomBytes(0, -5, err.ref, buf.ref)
        self.assertIn("is negative", err.take(self.lib))
        self.assertIsNone(buf.value.value)

    def test_free_null_is_allowed(self):
        self.lib.libFreePointer(0, None)
        self.lib.jslibFreePointer(0, None)

    def test_js_ping_trace_lines_in_order(self):
        status = ctypes.c_int32(1)
        out = host.capture_fd1(lambda: self.lib.jslibPingConnection(1, 9, ctypes.byref(status)))
        self.assertEqual(messages(out), [
            "> enter jslibPingConnection",
            "> enter libPingConnection uConnHandle=9",
            "< leave libPingConnection uConnHandle=9",
            "< leave jslibPingConnection",
        ])
        self.assertTrue(all(" BINDSIDE-TRACE " in line for line in out.splitlines()))

    def test_create_connection_trace_masks_password(self):
        err, handle = Slot(), ctypes.c_uint64(0)
        out = host.capture_fd1(lambda: self.lib.libCreateConnection(
            1, b"20.0.13", b'{"user":"u","PASSWORD":"hunter2"}', err.ref, ctypes.byref(handle)))
        err.take(self.lib)
        self.assertNotIn("hunter2", out)
        self.assertEqual(messages(out)[0],
                         '> enter libCreateConnection G_sVersionNumber=20.0.13 '
                         'sConnectParams={"user":"u","PASSWORD":"********"}')


if __name__ == "__main__":
    unittest.main()
