"""Failures in batches of bound rows: a UNIQUE violation in the second segment with auto-commit on
and off and the saved per-row errors, and a cancel during a batch."""
import threading
import time
import unittest

from batch_host import BatchConnection, BatchTest


class BatchFailures(BatchTest):
    def test_a_unique_violation_in_segment_two(self):
        rows = [[k, f"v{k}"] for k in range(40000)]
        rows[20000] = [5, "dup"]
        for autocommit in (True, False):
            with self.subTest(autocommit=autocommit):
                table = f"uniq{int(autocommit)}"
                sql = f"INSERT INTO {table} VALUES (?, ?)"
                self.con.run(f"CREATE TABLE {table} (k INTEGER UNIQUE, v VARCHAR(10))")
                if not autocommit:
                    self.con.run("{fn vellamar_autocommit_off}")
                err, counts = self.batch(sql, rows)
                self.assertIn("[Error 528]", err)
                if autocommit:
                    self.assertIn("A failure occurred while executing rows 16384 through 32766 of a batch request.", err)
                    self.assertEqual(counts, [16383, 16383, 40000 - 32766])
                    self.assertEqual(self.con.select(f"SELECT COUNT(*) FROM {table}"), [[40000 - 16383]])
                    saved = self.saved_errors(sql)
                    self.assertEqual(len(saved), 16383)
                    self.assertIn("Batched statement 16384 failed to execute because of Vellamar SQL Driver error 529",
                                  saved[0])
                    failed = [s for s in saved if "Vellamar Database error" in s]
                    self.assertEqual(len(failed), 1)
                    self.assertIn("Batched statement 20001 failed", failed[0])
                else:
                    self.assertIn("A failure occurred while executing rows 1 through 40000 of a batch request.", err)
                    self.assertEqual(counts, [16383, 16383])
                    self.assertEqual(len(self.saved_errors(sql)), 40000)
                    self.con.run("{fn vellamar_autocommit_on}")

    def test_rows_past_65535_keep_their_own_statement_numbers(self):
        self.con.run("CREATE TABLE wide (k INTEGER UNIQUE)")
        sql = "INSERT INTO wide VALUES (?)"
        rows = [[k] for k in range(70000)]
        rows[68000] = [2468]  # 68000 - 65536 + 4: would share an entry with row 2469 in 16 bits
        err, counts = self.batch(sql, rows)
        self.assertIn("A failure occurred while executing rows 65533 through 70000 of a batch request.", err)
        saved = self.saved_errors(sql)
        self.assertEqual(len(saved), 70000 - 65532)
        failed = [s for s in saved if "Vellamar Database error" in s]
        self.assertEqual(len(failed), 1)
        self.assertIn("Batched statement 68001 failed", failed[0])
        self.assertFalse(any("Batched statement 2465 " in s for s in saved))

    def test_a_cancel_stops_the_batch_at_the_segment_it_reaches(self):
        self.con.run("CREATE TABLE cancelled (k INTEGER)")
        before = len(self.gateway.listing("rowcounts"))
        outcome = {}

        def insert():
            try:
                self.con.run_rows("INSERT INTO cancelled VALUES (?)", [[k] for k in range(100000)])
            except RuntimeError as e:
                outcome["error"] = str(e)

        worker = threading.Thread(target=insert)
        worker.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(self.gateway.listing("rowcounts")) <= before:
            time.sleep(0.01)
        self.assertIsNone(self.con.cancel())
        worker.join(120)
        self.assertFalse(worker.is_alive())
        sent = [int(r["count"]) for r in self.gateway.listing("rowcounts")[before:]]
        stored = self.con.select("SELECT COUNT(*) FROM cancelled")[0][0]
        # Auto-commit keeps the segments that ended before the cancel; the rest are reported.
        self.assertEqual(stored % 16383, 0)
        self.assertLess(len(sent), 7)
        self.assertIn(f"[Error 528] A failure occurred while executing rows {stored + 1} through 100000 of a batch "
                      "request.", outcome.get("error", ""))
        self.assertRegex(outcome["error"], r"\[Error 53[01]\]")


class CancelledBatch(BatchTest):
    GATEWAY_ARGS = BatchTest.GATEWAY_ARGS + ("--delay-ms", "1500")

    def test_a_cancel_during_a_failing_segment(self):
        # The second segment fails and is cancelled while its answer is held back: in ANSI mode
        # the whole batch failed, else the rows from that segment on.
        rows = [[k] for k in range(20000)]
        rows[17000] = [5]
        for tmode, first in [("VELL", 16384), ("ANSI", 1)]:
            with self.subTest(tmode=tmode):
                con = BatchConnection(self.lib, self.gateway.params(tmode=tmode))
                try:
                    table = "cancelled_" + tmode.lower()
                    con.run(f"CREATE TABLE {table} (k INTEGER UNIQUE)")
                    sql = f"INSERT INTO {table} VALUES (?)"
                    err, sent = self.cancel_held(con, sql, rows, segments=2)
                    self.assertEqual(sent, [16383, 20000 - 16383])
                    self.assertIn(f"[Error 528] A failure occurred while executing rows {first} through 20000 of a batch "
                                  "request.", err or "")
                    # One saved text a row the request reports failed.
                    saved = con.select("{fn vellamar_nativesql}{fn vellamar_get_errors}" + sql)[0][0]
                    self.assertEqual(len([t for t in saved.split("\n") if t.startswith("[Version ")]), 20000 - first + 1)
                finally:
                    self.assertIsNone(con.close())


if __name__ == "__main__":
    unittest.main()
