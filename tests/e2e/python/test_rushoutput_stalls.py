"""A bulk export whose control or export session stalls or lies: the export ends within the request
time-out plus a small margin with a clear error, every session of the job is closed, no thread or
socket is left in this process, and the application's connection goes on working."""
import ctypes
import os
import tempfile
import threading
import time
import unittest

import vellamar_host as host
from batch_host import BatchConnection
from bind_host import BindGateway
from vellamar_host import Slot

ROWS = 6000
BLOCK = 1000
# The whole start of a job (three logons, BEGIN, the SELECT) runs within one time-out, and under the
# sanitizers on a busy machine it has taken more than 2 s.
TIMEOUT = 3
MARGIN = 2.0  # past the time-out: scheduling and sanitizers, never a second whole wait
REQUIRE = "{fn vellamar_require_rushoutput}"
SELECT = "SELECT i, v FROM seven ORDER BY i"
NO_LOGOFF = "No reply to the Logoff Request message within %d ms" % (TIMEOUT * 1000)
NO_REPLY = "[Error 531] The context timeout expired while the SQL request was being executed."


def tasks():
    return len(os.listdir("/proc/self/task"))


def fds():
    return len(os.listdir("/proc/self/fd"))


class ExportStalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def gateway(self, fault):
        gw = BindGateway("--export-block-rows", str(BLOCK), "--export-fault", fault)
        self.addCleanup(gw.stop)
        con = BatchConnection(self.lib, gw.params(logmech="VX2", user="guest", password="please"))
        try:
            con.run("CREATE TABLE seven (i INTEGER, v VARCHAR(10))")
            con.run_rows("INSERT INTO seven VALUES (?, ?)", [[k, f"s{k}"] for k in range(ROWS)])
        finally:
            con.close()
        return gw

    def open_sockets(self, gw, want, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            s = gw.stats()
            n = int(s["accepted"]) - int(s["closed"])
            if n <= want or time.monotonic() > end:
                return n
            time.sleep(0.05)

    def fetch_batches(self, rows, batch):
        """Reads every row in batches of `batch` rows, as the JavaScript family does."""
        while True:
            err = Slot()
            size = ctypes.c_int64(0)
            buf = ctypes.c_void_p()
            self.lib.jslibFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(buf), batch)
            text = err.take(self.lib)
            if text:
                raise RuntimeError(text)
            if not buf.value:
                return
            self.lib.jslibFreePointer(0, buf.value)
            if size.value <= 1:
                return

    def export_fails(self, fault, csv, want, batch=None):
        """Runs one export under `fault` and checks how it ends; returns the error text. With
        `batch` the rows are read that many at a time."""
        gw = self.gateway(fault)
        con = BatchConnection(self.lib, gw.params(logmech="VX2", user="guest", password="please", sessions="2",
                                                   request_timeout=str(TIMEOUT)))
        try:
            threads, files = tasks(), fds()
            base = self.open_sockets(gw, 1)
            prefix = REQUIRE + ("{fn vellamar_write_csv(%s)}" % os.path.join(self.tmp.name, "out.csv") if csv else "")
            start = time.monotonic()
            err = None
            try:
                rows = con.execute(prefix + SELECT)
                try:
                    if batch:
                        self.fetch_batches(rows, batch)
                    else:
                        con.fetch_all(rows)
                finally:
                    closed = con.close_rows(rows)
                    err = closed
            except RuntimeError as e:
                err = str(e)
            took = time.monotonic() - start
            self.assertIsNotNone(err, "the export under %s succeeded" % fault)
            self.assertIn(want, err)
            # A stall costs one time-out; the job's closing one more at most.
            self.assertLess(took, 2 * TIMEOUT + MARGIN, err)
            # Every session of the job is gone, at the emulator and in this process.
            self.assertLessEqual(self.open_sockets(gw, base), base)
            self.assertLessEqual(tasks(), threads)
            self.assertLessEqual(fds(), files)
            # The application's connection goes on working.
            self.assertEqual(con.select("SELECT i FROM seven WHERE i < 3 ORDER BY i"), [[0], [1], [2]])
            return err
        finally:
            con.close()

    def test_stalls(self):
        cases = [
            ("blocks:stall:1", NO_REPLY),
            ("blocks:stall:2", NO_REPLY),
            ("control:stall:BEGIN RUSHOUTPUT", NO_REPLY),
            ("control:stall:SEL", NO_REPLY),
            # A Logoff left unanswered when the job closes its sessions.
            ("logoff:stall:1", NO_LOGOFF),
            ("control:stall:logoff", NO_LOGOFF),
        ]
        for fault, want in cases:
            for csv in (False, True):
                with self.subTest(fault=fault, csv=csv):
                    self.export_fails(fault, csv, want)

    def test_damaged_answers(self):
        cases = [
            ("blocks:damage:1", "Protocol error: the reply to the Start message"),
            ("blocks:count:1", "Protocol error: the Success parcel of an export block of statement 1 counts 16"),
            ("control:damage:SEL", "Protocol error: the reply to the Start message"),
        ]
        for fault, want in cases:
            for csv in (False, True):
                with self.subTest(fault=fault, csv=csv):
                    self.export_fails(fault, csv, want)

    def test_batches_end_as_single_rows_do(self):
        # Batches of 700 rows end inside blocks of 1000: a failure reaches them mid-batch.
        cases = [
            ("blocks:stall:2", NO_REPLY),
            ("blocks:damage:1", "Protocol error: the reply to the Start message"),
            ("blocks:count:1", "Protocol error: the Success parcel of an export block of statement 1 counts 16"),
        ]
        for fault, want in cases:
            with self.subTest(fault=fault):
                self.export_fails(fault, False, want, batch=700)

    def test_a_stall_in_the_step_to_the_next_result_set_ends_within_the_time_out(self):
        # The host reads one row and steps on. The first round of blocks answers; the first export
        # session's next block, asked for ahead of the host's reads, never does: the step waits
        # for it to drain the first result set, and that wait ends with the request time-out.
        gw = self.gateway("blocks:stall:1:2")
        con = BatchConnection(self.lib, gw.params(logmech="VX2", user="guest", password="please", sessions="2",
                                                   request_timeout=str(TIMEOUT)))
        try:
            base = self.open_sockets(gw, 1)
            rows = con.execute(REQUIRE + SELECT + "; SELECT i FROM seven ORDER BY i")
            try:
                err, size, buf = Slot(), ctypes.c_int32(0), ctypes.c_void_p()
                self.lib.libFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(buf))
                self.assertIsNone(err.take(self.lib))
                host.take_bytes(self.lib, buf.value, size.value)
                start = time.monotonic()
                with self.assertRaises(RuntimeError) as stepped:
                    con.next_result(rows)
                took = time.monotonic() - start
            finally:
                con.close_rows(rows)
            self.assertIn(NO_REPLY, str(stepped.exception))
            self.assertLess(took, 2 * TIMEOUT + MARGIN, str(stepped.exception))
            self.assertLessEqual(self.open_sockets(gw, base), base)
            self.assertEqual(con.select("SELECT i FROM seven WHERE i < 3 ORDER BY i"), [[0], [1], [2]])
        finally:
            con.close()

if __name__ == "__main__":
    unittest.main()
