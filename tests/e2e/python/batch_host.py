"""Helpers of the batch and CSV-import tests: a connection that sends many rows, and a test base
with the emulator, a temporary folder and the row counts of each request."""

import os
import tempfile
import threading
import time

from bind_host import BindConnection, BindGateway, Raw, Typed, encode_rows, long_value
from request_host import GatewayTestCase

SIX = "i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20), d DATE, m DECIMAL(12,2)"


def six_row(k):
    return [k, Raw(long_value(k * 1000003)), 0.25 * k, f"name-{k}", Typed("U", f"2024-0{1 + k % 9}-1{k % 10}"),
            Typed("M", f"{k % 1000000}.{10 + k % 90}")]


def six_readback(k):
    whole = k % 1000000
    # The driver writes a DECIMAL below 1 without its leading zero.
    return [k, k * 1000003, 0.25 * k, f"name-{k}", f"2024-0{1 + k % 9}-1{k % 10}", f"{whole or ''}.{10 + k % 90}"]


class BatchConnection(BindConnection):
    def run_rows(self, sql, rows):
        self.close_rows(self.execute(sql, raw=encode_rows(rows)))


def first_line(text):
    return text.split("\n")[0]


class BatchTest(GatewayTestCase):
    gateway_class = BindGateway
    GATEWAY_ARGS = ("--sip",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    def setUp(self):
        self.con = BatchConnection(self.lib, self.gateway.params())

    def tearDown(self):
        self.assertIsNone(self.con.close())

    def batch(self, sql, rows, con=None):
        """Runs a batch; returns the error text or None, and the row counts of its requests."""
        before = len(self.gateway.listing("rowcounts"))
        err = None
        try:
            (con or self.con).run_rows(sql, rows)
        except RuntimeError as e:
            err = str(e)
        return err, self.sent_since(before)

    def saved_errors(self, sql):
        """The saved per-row texts, each cut to its first line (stack lines follow it)."""
        got = self.con.select("{fn vellamar_nativesql}{fn vellamar_get_errors}" + sql)
        text = got[0][0] if got else ""
        return [line for line in text.split("\n") if line.startswith("[Version ")]

    def fault(self, spec):
        """Replaces the emulator's reply fault ("delay kinds=5", "none")."""
        self.gateway.proc.stdin.write("fault " + spec + "\n")
        self.gateway.proc.stdin.flush()
        self.assertEqual(self.gateway.proc.stdout.readline().strip(), "ok")

    def in_background(self, con, sql, rows=()):
        """Runs a request of rows on a thread of its own, so that this thread can watch the
        emulator's listings meanwhile: the thread, and a dict that gets its "error"."""
        outcome = {}

        def run():
            try:
                con.run_rows(sql, list(rows))
            except RuntimeError as e:
                outcome["error"] = str(e)

        worker = threading.Thread(target=run)
        worker.start()
        return worker, outcome

    def cancel_held(self, con, sql, rows=(), segments=1):
        """Runs a request of rows while the emulator holds back every answer to a Start, cancels
        it once `segments` of its requests have arrived, and returns its error and the rows of
        each request sent."""
        before = len(self.gateway.listing("rowcounts"))
        self.fault("delay kinds=5")
        try:
            worker, outcome = self.in_background(con, sql, rows)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and len(self.sent_since(before)) < segments:
                time.sleep(0.01)
            self.assertIsNone(con.cancel())
        finally:
            self.fault("none")
        worker.join(60)
        self.assertFalse(worker.is_alive())
        return outcome.get("error"), self.sent_since(before)

    def sent_since(self, before):
        """The rows of each request of rows the emulator received after its first `before`."""
        return [int(r["count"]) for r in self.gateway.listing("rowcounts")[before:] if int(r["count"])]

    def csv(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path
