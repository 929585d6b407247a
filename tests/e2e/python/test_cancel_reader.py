"""A cancel from one host thread while another thread reads a large result: whichever family reads it
and however it reads (row by row or in batches), once libCancelRequest has returned at most the
fetch call then in flight hands over rows, every later fetch yields none without an error, the
result's spool is freed with a Cancel message before the host closes the rows, and the connection
answers its next request."""
import ctypes
import struct
import threading
import time
import unittest

import vellamar_host as host
from request_host import GatewayTestCase
from vellamar_host import Slot

# Enough rows that no reader reaches the result's last message before the latest cancel below:
# once that message has come the server holds nothing more, and the close rightly sends no Cancel.
ROWS = 2_000_000
SQL = b"SELECT n FROM series(%d)" % ROWS
# When the cancel comes after the reader started: early, in the middle and late in its first
# second, so that it meets the reader at every point of a fetch (inside a Continue exchange, between
# two calls, in the middle of a batch).
DELAYS = (0.03, 0.07, 0.12, 0.2)


class Fetchers:
    """One fetch call per family and way of reading: (rows delivered, error text or None)."""

    def __init__(self, lib):
        self.lib = lib

    def by_value_row(self, rows):
        err, size, values = Slot(), ctypes.c_int32(0), ctypes.c_void_p()
        self.lib.libFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(values))
        if values.value:
            self.lib.libFreePointer(0, values.value)
        return (1 if values.value else 0), err.take(self.lib)

    def _js(self, rows, desired):
        err, size, values = Slot(), ctypes.c_int64(0), ctypes.c_void_p()
        self.lib.jslibFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(values), desired)
        got = 0
        if values.value:
            data = ctypes.string_at(values.value, size.value)
            self.lib.libFreePointer(0, values.value)
            # Each row of one INTEGER column is "I", four bytes and "Z"; the batch ends in "Z".
            got = (len(data) - 1) // 6
        return got, err.take(self.lib)

    def javascript_batch(self, rows):
        return self._js(rows, 500)

    def javascript_everything(self, rows):
        return self._js(rows, -1)

    def by_reference_batch(self, rows):
        log, handle = ctypes.c_uint64(0), ctypes.c_uint64(rows)
        err_size, err_ptr, count = ctypes.c_int32(0), ctypes.c_uint64(0), ctypes.c_int64(0)
        desired = ctypes.create_string_buffer(struct.pack(">q", 700), 8)
        size, values = ctypes.c_int64(0), ctypes.c_void_p()
        self.lib.rlibFetchRows(ctypes.byref(log), ctypes.byref(handle), ctypes.byref(err_size), ctypes.byref(err_ptr),
                               ctypes.byref(count), desired, ctypes.byref(size), ctypes.byref(values))
        if values.value:
            self.lib.libFreePointer(0, values.value)
        return (count.value if values.value else 0), host.take_text(self.lib, err_ptr.value)


class CancelWhileAnotherThreadReads(GatewayTestCase):
    def connect(self):
        err, handle = host.create_connection(self.lib, self.gateway.params())
        self.assertIsNone(err)
        self.addCleanup(host.close_connection, self.lib, handle)
        return handle

    def query(self, conn, sql):
        err, rows = Slot(), ctypes.c_uint64(0)
        self.lib.libCreateRows(0, conn, sql, 1, ctypes.create_string_buffer(b"Z", 1), err.ref, ctypes.byref(rows))
        self.assertIsNone(err.take(self.lib))
        return rows.value

    def close_rows(self, rows):
        err = Slot()
        self.lib.libCloseRows(0, rows, err.ref)
        self.assertIsNone(err.take(self.lib))

    def trial(self, fetch, delay):
        conn = self.connect()
        rows = self.query(conn, SQL)
        calls = []  # (started, ended, rows, error) of each fetch call
        failures = []

        def reader():
            try:
                while True:
                    started = time.monotonic()
                    got, error = fetch(rows)
                    calls.append((started, time.monotonic(), got, error))
                    if got == 0 or error:
                        return
            except BaseException as e:  # the assertion below says it
                failures.append(e)

        thread = threading.Thread(target=reader)
        thread.start()
        time.sleep(delay)
        err = Slot()
        self.lib.libCancelRequest(0, conn, err.ref)
        cancelled = time.monotonic()
        self.assertIsNone(err.take(self.lib))
        thread.join(120)
        self.assertFalse(thread.is_alive(), "the reader went on after the cancel")
        self.assertEqual(failures, [])

        total = sum(c[2] for c in calls)
        after = [c for c in calls if c[0] > cancelled]
        self.assertLess(total, ROWS, "the reader read every row")
        # Of the calls that started after the cancel returned, none hands over a row or fails.
        self.assertEqual([(c[2], c[3]) for c in after], [(0, None)] * len(after))
        self.assertTrue(calls and calls[-1][2] == 0 and calls[-1][3] is None, calls[-3:])
        self.assertEqual(fetch(rows), (0, None))

        # The spool was freed as the cancel closed the result, before the host closes the rows.
        seen = self.gateway.exchanges()
        started = [(e["connection"], e["request"]) for e in seen
                   if e["kind"] == "start" and "series(%d)" % ROWS in (e["text"] or "")]
        self.assertTrue(started)
        self.assertIn(("cancel", *started[-1]), [(e["kind"], e["connection"], e["request"]) for e in seen])
        self.close_rows(rows)

        # The connection answers the next request.
        again = self.query(conn, b"SELECT n FROM series(3)")
        self.assertEqual(self.drain(again), [1, 1, 1])
        self.close_rows(again)

    def drain(self, rows):
        out = []
        fetch = Fetchers(self.lib).by_value_row
        while True:
            got, error = fetch(rows)
            self.assertIsNone(error)
            if not got:
                return out
            out.append(got)

    def test_each_family_and_way_of_reading(self):
        fetchers = Fetchers(self.lib)
        ways = [fetchers.by_value_row, fetchers.javascript_batch, fetchers.javascript_everything,
                fetchers.by_reference_batch]
        for way in ways:
            for delay in DELAYS:
                with self.subTest(way=way.__name__, delay=delay):
                    self.trial(way, delay)


if __name__ == "__main__":
    unittest.main()
