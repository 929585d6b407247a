"""Connection and rows handles through ctypes (by-value family): unknown handles give their texts,
failed creations leave the handle alone, and every text handed out is freed with libFreePointer."""
import ctypes
import unittest

import vellamar_host as host
from vellamar_host import Slot

UNKNOWN = 9876543210


class ConnectionHandles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()

    def test_create_failure_leaves_the_handle_untouched(self):
        # A loopback port where nothing listens: the creation fails whether or not a driver is
        # registered, and never reaches another machine.
        for params in (b'{"host":"127.0.0.1","dbs_port":"1"}', b'[1]'):
            with self.subTest(params=params):
                err = Slot()
                handle = ctypes.c_uint64(77)
                self.lib.libCreateConnection(0, b"20.0.13", params, err.ref, ctypes.byref(handle))
                text = err.take(self.lib)
                self.assertTrue(text)
                self.assertEqual(handle.value, 77)

    def test_unknown_connection_handle(self):
        expected = f"{UNKNOWN} is not a valid connection pool handle"
        err = Slot()
        self.lib.libCloseConnection(0, UNKNOWN, err.ref)
        self.assertEqual(err.take(self.lib), expected)
        self.lib.libCloseConnection(0, UNKNOWN, None)  # a NULL slot is allowed here

        self.lib.libCancelRequest(0, UNKNOWN, err.ref)
        self.assertEqual(err.take(self.lib), expected)

        for handle in (0, UNKNOWN):
            status = ctypes.c_int32(5)
            self.lib.libPingConnection(0, handle, ctypes.byref(status))
            self.assertEqual(status.value, 0)

        rows = ctypes.c_uint64(12)
        bind = ctypes.create_string_buffer(b"Z", 1)
        self.lib.libCreateRows(0, UNKNOWN, b"SELECT 1", 1, bind, err.ref, ctypes.byref(rows))
        self.assertEqual(err.take(self.lib), expected)
        self.assertEqual(rows.value, 12)


class RowsHandles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()

    def test_unknown_rows_handle_in_every_operation(self):
        lib = self.lib
        expected = f"{UNKNOWN} is not a valid rows handle"
        err = Slot()
        count, kind, size = ctypes.c_uint64(3), ctypes.c_uint16(4), ctypes.c_int32(5)
        name, buf = ctypes.c_void_p(), ctypes.c_void_p()
        lib.libResultMetaData(0, UNKNOWN, err.ref, ctypes.byref(count), ctypes.byref(kind), ctypes.byref(name),
                              ctypes.byref(size), ctypes.byref(buf))
        self.assertEqual(err.take(lib), expected)
        self.assertEqual((count.value, kind.value, size.value), (3, 4, 5))
        self.assertIsNone(name.value)
        self.assertIsNone(buf.value)

        posixlt = ctypes.c_int32(7)
        lib.libResultPOSIXlt(0, UNKNOWN, err.ref, ctypes.byref(posixlt))
        self.assertEqual(err.take(lib), expected)
        self.assertEqual(posixlt.value, 7)

        lib.libFetchRow(0, UNKNOWN, err.ref, ctypes.byref(size), ctypes.byref(buf))
        self.assertEqual(err.take(lib), expected)
        self.assertIsNone(buf.value)

        avail = ctypes.create_string_buffer(b"?", 1)
        lib.libNextResult(0, UNKNOWN, err.ref, avail)
        self.assertEqual(err.take(lib), expected)
        self.assertEqual(avail.raw, b"?")

        lib.libCloseRows(0, UNKNOWN, err.ref)
        self.assertEqual(err.take(lib), expected)


if __name__ == "__main__":
    unittest.main()
