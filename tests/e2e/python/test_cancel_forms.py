"""What libCancelRequest does to a request, by where the request stood when the cancel came, as
docs/c-interface.md tells a binding author: "ends the handle's current request context and gives it
a fresh one, so later requests run normally". Each test quotes the reference's words it checks."""
import ctypes
import threading
import time
import unittest

from test_reference_promises import ReferenceTest
from vellamar_host import Slot

START, ABORT = 5, 7
HELD_MS = 1500  # how long the emulator holds back the answer to a Start
BIG = "SELECT n FROM series(200000)"  # more rows than the first answer holds


class CancelForms(ReferenceTest):
    def setUp(self):
        # A failed case must not leave its fault to the next.
        self.addCleanup(self.set_fault, "fault none")

    def cancel(self, con):
        self.assertIsNone(con.cancel())

    def next_result(self, rows, export="libNextResult"):
        """The next-result call: (error text or None, the availability byte)."""
        err, avail = Slot(), ctypes.create_string_buffer(b"?", 1)
        getattr(self.lib, export)(0, rows, err.ref, avail)
        return err.take(self.lib), avail.raw

    def fetch_one(self, rows):
        """One libFetchRow: (whether it handed over a row, error text or None)."""
        err, size, buf = Slot(), ctypes.c_int32(0), ctypes.c_void_p()
        self.lib.libFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(buf))
        if buf.value:
            self.lib.libFreePointer(0, buf.value)
        return bool(buf.value), err.take(self.lib)

    def assert_runs_normally(self, con):
        rows = con.execute("SELECT n FROM series(3)")
        self.assertEqual(con.fetch_all(rows), [[1], [2], [3]])
        self.assertEqual(self.next_result(rows), (None, b"N"))
        self.assertIsNone(con.close_rows(rows))

    def cancel_held_request(self, con, fault, sql="SELECT * FROM demo"):
        """Runs a request on a thread of its own while the emulator answers its Start by `fault`,
        and cancels it once the Start has arrived, so that the request is waiting for its answer:
        the rows handle or the error text, and the Aborts the emulator received meanwhile."""
        aborts = len(self.gateway.listing("aborts"))
        received = self.gateway.received()
        self.set_fault(fault)
        outcome = {}

        def create():
            try:
                outcome["rows"] = con.execute(sql)
            except RuntimeError as e:
                outcome["error"] = str(e)

        worker = threading.Thread(target=create)
        worker.start()
        deadline = time.monotonic() + 10
        while self.gateway.received() == received and time.monotonic() < deadline:
            time.sleep(0.01)
        self.cancel(con)
        worker.join(60)
        self.assertFalse(worker.is_alive())
        self.set_fault("fault none")
        return outcome, self.gateway.listing("aborts")[aborts:]

    def test_a_request_waiting_for_its_answer_fails_after_an_abort_caused_by_530(self):
        self.says("waiting for its answer: the driver sends the database an Abort and the request fails with",
                  "a `Caused by` line below it holds `[Error 530] The context associated with this SQL request has "
                  "been canceled by another thread.`",
                  "When the Abort's own reply does not come within `request_timeout` (else 120 seconds), the error "
                  "opens with `No reply to the Abort Request message within N ms` instead, holds the bad-connection "
                  "line, and the connection is unusable")
        # how the Abort is answered, the fault, connection parameters, the error's first line, usable after
        cases = [
            ("the database answers the Abort", f"fault noreply kinds={START}", {},
             "[Vellamar Database] [Error 3110] The transaction was aborted by the user.", True),
            ("the Abort's reply does not come", f"fault noreply kinds={START},{ABORT}", {"request_timeout": "2"},
             "No reply to the Abort Request message within 2000 ms", False),
        ]
        for what, fault, params, head, usable in cases:
            with self.subTest(what):
                con = self.connect(**params)
                outcome, aborts = self.cancel_held_request(con, fault)
                self.assertEqual(aborts, [{"flavor": "6"}])
                lines = outcome.get("error", "").split("\n")
                self.assertIn(head, lines[0])
                self.assertIn("[Error 530] The context associated with this SQL request has been canceled by another "
                              "thread.", "\n".join(l for l in lines if l.startswith("Caused by ")))
                self.assertEqual("driver: bad connection" in lines, not usable)
                if usable:
                    # "later requests run normally"
                    self.assert_runs_normally(con)
                else:
                    self.assertRaisesRegex(RuntimeError, "^sql: connection is already closed$",
                                           con.execute, "SELECT 1")

    def test_a_request_answered_before_the_abort_succeeds_with_its_result_closed(self):
        self.says("answered before the Abort took effect: the request succeeds, and the cancel closes its result "
                  "at once. The create-rows call then either returns a handle whose result is already closed, or "
                  "fails with `Missing VellamarRows for rows handle N`")
        con = self.connect()
        # The emulator sends the held answer before it reads the Abort.
        outcome, aborts = self.cancel_held_request(con, f"fault delay kinds={START} ms={HELD_MS}", BIG)
        self.assertEqual(aborts, [{"flavor": "6"}])
        if "error" in outcome:
            self.assertRegex(outcome["error"].split("\n")[0], r"^Missing VellamarRows for rows handle \d+$")
        else:
            rows = outcome["rows"]
            self.assertEqual(self.fetch_one(rows), (False, None))
            self.assertEqual(self.next_result(rows)[0].split("\n")[0], "context canceled")
            self.assertIsNone(con.close_rows(rows))
        self.assert_runs_normally(con)

    def test_a_closed_result_reads_as_ended_and_its_next_result_call_tells_why(self):
        self.says("every later fetch yields no row and no error, as at the end of the rows (`libFetchRow` NULL",
                  "A cut-short result reads like a complete one until its end: to tell them apart, call the "
                  "next-result function at the end. A complete result answers `Y` or `N`; one that a cancel closed "
                  "fails with the error that closed it, the bare `context canceled`")
        # where the result stood, rows read before the cancel, the next-result export
        cases = [
            ("open and unread", 0, "libNextResult"),
            ("being read", 5, "libNextResult"),
            ("being read, JavaScript family", 5, "jslibNextResult"),
        ]
        for what, read, export in cases:
            with self.subTest(what):
                con = self.connect()
                rows = con.execute(BIG)
                for _ in range(read):
                    self.assertEqual(self.fetch_one(rows), (True, None))
                self.cancel(con)
                for _ in range(3):
                    self.assertEqual(self.fetch_one(rows), (False, None))
                error, _ = self.next_result(rows, export)
                self.assertIsNotNone(error)
                # Bare: no "[Version ...]" prefix and no error code.
                self.assertEqual(error.split("\n")[0], "context canceled", error)
                self.assertFalse(error.startswith("[Version"), error)
                self.assertIsNone(con.close_rows(rows))
                self.assert_runs_normally(con)

        # A complete result, read to its end without a cancel, answers N from either family.
        con = self.connect()
        for export in ("libNextResult", "jslibNextResult"):
            with self.subTest("complete", export=export):
                rows = con.execute("SELECT n FROM series(4)")
                self.assertEqual(len(con.fetch_all(rows)), 4)
                self.assertEqual(self.next_result(rows, export), (None, b"N"))
                self.assertIsNone(con.close_rows(rows))

    def test_a_cancel_with_no_request_running_leaves_later_requests_alone(self):
        self.says("gives it a fresh one, so later requests run normally")
        con = self.connect()
        cases = [
            ("on a fresh connection", lambda: None),
            ("after a finished request", lambda: self.assert_runs_normally(con)),
            ("twice in a row", lambda: self.cancel(con)),
        ]
        for what, before in cases:
            with self.subTest(what):
                before()
                self.cancel(con)
                self.assert_runs_normally(con)


if __name__ == "__main__":
    unittest.main()
