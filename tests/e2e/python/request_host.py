"""An emulator process and a connection to it through the by-value family, for request tests."""
import ctypes
import json
import struct
import time
import unittest

import vellamar_host as host
from vellamar_host import Slot


class Gateway(host.GatewayProcess):
    """The emulator program on a loopback port; stopped by closing its standard input."""

    def __init__(self, *args):
        super().__init__("--address", "127.0.0.1", *args)

    def params(self, **extra):
        p = {"host": "127.0.0.1", "logmech": "NONE", "cop": "false", "sslmode": "DISABLE",
             "dbs_port": str(self.port), "connect_timeout": "3000"}
        p.update(extra)
        return json.dumps(p).encode()


class GatewayTestCase(unittest.TestCase):
    """Tests sharing one emulator process and the loaded library: the class's `gateway_class`,
    started with its GATEWAY_ARGS."""

    gateway_class = Gateway
    GATEWAY_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()
        cls.gateway = cls.gateway_class(*cls.GATEWAY_ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def set_fault(self, command):
        """A `fault ...` line for the emulator (see its README): the reply fault from now on."""
        proc = self.gateway.proc
        proc.stdin.write(command + "\n")
        proc.stdin.flush()
        self.assertEqual(proc.stdout.readline().strip(), "ok")


class StalledGatewayTestCase(GatewayTestCase):
    """Tests that script the emulator to stall: each sets a fault on a connection of its own, and
    afterwards the sound emulator must serve a fresh connection."""

    def params(self, **extra):
        # A real logon, so that closing the connection sends a Logoff.
        return self.gateway.params(logmech="VX2", user="guest", password="please", **extra)

    def tearDown(self):
        self.set_fault("fault none")
        # The emulator is sound again: a fresh connection logs on, queries and logs off.
        con = Connection(self.lib, self.params(request_timeout="2"))
        rows = con.query("SELECT * FROM demo")
        self.assertEqual(len(con.fetch_all(rows)), 8)
        self.assertIsNone(con.close_rows(rows))
        self.assertIsNone(con.close())

    def assert_given_up(self, con, err):
        """`err` marks the connection bad, and its socket is gone: the next request on it fails at
        once. Closes the connection."""
        self.assertIn("driver: bad connection", err)
        took, again = self.timed(lambda: con.query("SELECT 1"))
        self.assertIsNotNone(again)
        self.assertLess(took, 1.0)
        con.close()

    def timed(self, fn):
        """Seconds `fn` took and the text of the error it raised (None when it raised none)."""
        start = time.monotonic()
        try:
            fn()
        except RuntimeError as e:
            return time.monotonic() - start, str(e)
        return time.monotonic() - start, None


def decode_row(buf):
    """Values of one big-endian tagged row, up to its terminator."""
    values, i = [], 0
    while i < len(buf):
        tag = chr(buf[i])
        i += 1
        if tag == "Z":
            break
        if tag == "N":
            values.append(None)
        elif tag == "I":
            values.append(struct.unpack(">i", buf[i:i + 4])[0])
            i += 4
        elif tag == "L":
            values.append(struct.unpack(">q", buf[i:i + 8])[0])
            i += 8
        elif tag == "D":
            values.append(struct.unpack(">d", buf[i:i + 8])[0])
            i += 8
        elif tag in "SMUVWXYB":
            n = struct.unpack(">q", buf[i:i + 8])[0]
            data = bytes(buf[i + 8:i + 8 + n])
            values.append(data if tag == "B" else data.decode("utf-8"))
            i += 8 + n
        else:
            raise ValueError(f"tag {tag!r} at {i - 1}")
    return values


class Connection:
    def __init__(self, lib, params):
        self.lib = lib
        err = Slot()
        handle = ctypes.c_uint64(0)
        lib.libCreateConnection(0, b"20.0.13", params, err.ref, ctypes.byref(handle))
        text = err.take(lib)
        if text:
            raise RuntimeError(text)
        self.handle = handle.value

    def query(self, sql):
        err = Slot()
        rows = ctypes.c_uint64(0)
        bind = ctypes.create_string_buffer(b"Z", 1)
        self.lib.libCreateRows(0, self.handle, sql.encode(), 1, bind, err.ref, ctypes.byref(rows))
        text = err.take(self.lib)
        if text:
            raise RuntimeError(text)
        return rows.value

    def fetch_all(self, rows):
        out = []
        while True:
            err = Slot()
            size = ctypes.c_int32(0)
            buf = ctypes.c_void_p()
            self.lib.libFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(buf))
            text = err.take(self.lib)
            if text:
                raise RuntimeError(text)
            if not buf.value:
                return out
            out.append(decode_row(host.take_bytes(self.lib, buf.value, size.value)))

    def next_result(self, rows):
        err = Slot()
        avail = ctypes.create_string_buffer(1)
        self.lib.libNextResult(0, rows, err.ref, avail)
        text = err.take(self.lib)
        if text:
            raise RuntimeError(text)
        return avail.raw[0:1] == b"Y"

    def close_rows(self, rows):
        err = Slot()
        self.lib.libCloseRows(0, rows, err.ref)
        return err.take(self.lib)

    def close(self):
        err = Slot()
        self.lib.libCloseConnection(0, self.handle, err.ref)
        return err.take(self.lib)
