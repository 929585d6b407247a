"""A CSV import whose segment fails: what the request reports, and whether the segments after it
still run, under auto-commit on and off, in ANSI mode, and when a cancel interrupts it (the
database's answer a failure, or a success that came before the Abort could stop it); and a file
that stops being readable between two segments."""
import os
import time
import tty
import unittest

from batch_host import BatchConnection, BatchTest

RECORDS = 300
SEGMENT_BODY = "4000"  # a few dozen records a segment


def records(bad=()):
    # Fixed-width fields, so that a bad value does not move the segments' boundaries.
    lines = ["i,v"] + [("xxxxx" if k in bad else "%05d" % k) + "," + "v" * 40 for k in range(1, RECORDS + 1)]
    return "\n".join(lines) + "\n"


class CsvSegmentFailures(BatchTest):
    GATEWAY_ARGS = BatchTest.GATEWAY_ARGS + ("--delay-ms", "1500")

    def setUp(self):
        super().setUp()
        self._cons = []

    def tearDown(self):
        for con in self._cons:
            self.assertIsNone(con.close())
        super().tearDown()

    def connect(self, **params):
        con = BatchConnection(self.lib, self.gateway.params(max_message_body=SEGMENT_BODY, **params))
        self._cons.append(con)
        return con

    def segments(self, table):
        """The rows of each segment of a file of RECORDS records: (first, last) from 1."""
        self.con.run(f"CREATE TABLE {table} (i INTEGER, v VARCHAR(60))")
        err, counts = self.import_file(self.connect(), table, records(), f"{table}.csv")
        self.assertIsNone(err)
        self.assertGreaterEqual(len(counts), 3)
        out, first = [], 1
        for n in counts:
            out.append((first, first + n - 1))
            first += n
        return out

    def import_file(self, con, table, text, name):
        sql = "{fn vellamar_read_csv(" + self.csv(name, text) + ")}" + f"INSERT INTO {table} VALUES (?, ?)"
        return self.batch(sql, [], con=con)

    def test_a_failed_segment(self):
        seg = self.segments("shape_failed")
        (f1, l1), (f2, l2) = seg[0], seg[1]
        # (connection parameters, message, whether the segments after the failed one run)
        cases = [
            ({}, f"A failure occurred while executing rows {f2} through {l2} of a batch request and none of these rows "
                 "were inserted.", True),
            ({"tmode": "ANSI"}, f"A failure occurred while executing rows {f2} through {l2} of a batch request and none of "
                                "these rows were inserted.", True),
            ({"autocommit": False}, f"A failure occurred while executing rows {f2} through {l2} and the entire batch request "
                                    "failed.", False),
        ]
        for k, (params, message, goes_on) in enumerate(cases):
            with self.subTest(params=params):
                autocommit = params.pop("autocommit", True)
                con = self.connect(**params)
                table = f"segfail{k}"
                con.run(f"CREATE TABLE {table} (i INTEGER, v VARCHAR(60))")
                if not autocommit:
                    con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
                err, counts = self.import_file(con, table, records(bad={f2 + 3}), f"{table}.csv")
                self.assertIn("[Error 528] " + message, err or "")
                self.assertIn("[Error 2620]", err)
                self.assertEqual(err.count("[Error 528]"), 1, err)
                self.assertEqual(counts, [l1 - f1 + 1, l2 - f2 + 1] + ([last - first + 1 for first, last in seg[2:]] if goes_on else []))
                if goes_on:
                    kept = [[k] for k in range(1, RECORDS + 1) if not f2 <= k <= l2]
                    self.assertEqual(con.select(f"SELECT i FROM {table} ORDER BY i"), kept)
                else:
                    con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")

    def interrupted(self, con, table, text):
        """Imports `text` while every Start is answered late, cancels once the first segment has
        reached the emulator, and returns the error and the rows of each segment sent."""
        sql = "{fn vellamar_read_csv(" + self.csv(f"{table}.csv", text) + ")}" + f"INSERT INTO {table} VALUES (?, ?)"
        return self.cancel_held(con, sql)

    def test_a_cancel_during_a_segment(self):
        seg = self.segments("shape_cancelled")
        (f1, l1), (f2, _) = seg[0], seg[1]
        # (connection parameters, a bad record in the first segment, message): the database's
        # answer to the interrupted segment is the Failure the bad record gives, or, without one,
        # the Success that came before the Abort could stop the segment.
        cases = [
            ({}, True, f"A failure occurred while executing rows {f1} through {l1} and the remaining rows in the batch request "
                       "failed"),
            ({"tmode": "ANSI"}, True, f"A failure occurred while executing rows {f1} through {l1} and the entire batch request "
                                      "failed."),
            ({}, False, f"A failure occurred while executing row {f2} of a batch request and the remaining batch request "
                        "failed."),
        ]
        for k, (params, bad, message) in enumerate(cases):
            with self.subTest(params=params, bad=bad):
                con = self.connect(**params)
                table = f"cancelled{k}"
                con.run(f"CREATE TABLE {table} (i INTEGER, v VARCHAR(60))")
                err, counts = self.interrupted(con, table, records(bad={f1 + 1} if bad else ()))
                self.assertIn("[Error 528] " + message, err or "")
                self.assertRegex(err, r"\[Error 53[01]\]")
                if bad:
                    self.assertIn("[Error 2620]", err)
                # Nothing after the interrupted segment is sent.
                self.assertEqual(counts, [l1 - f1 + 1])
                self.assertEqual(con.select(f"SELECT COUNT(*) FROM {table}"), [[0 if bad else l1 - f1 + 1]])

    def test_a_file_that_stops_being_readable_between_segments(self):
        # A terminal's reader gets an input/output error once the other end hangs up: the file
        # gives its first segments, then fails while the next is read.
        seg = self.segments("shape_unreadable")
        (f1, l1), (f2, l2) = seg[0], seg[1]
        con = self.connect()
        con.run("CREATE TABLE unreadable (i INTEGER, v VARCHAR(60))")
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            path = os.ttyname(slave)
            text = records(bad={f1 + 2}).encode()
            before = len(self.gateway.listing("rowcounts"))
            worker, outcome = self.in_background(con, "{fn vellamar_read_csv(" + path + ")}INSERT INTO unreadable VALUES (?, ?)")
            # The file holds the first two segments and part of the third.
            written = 0
            upto = text.index(b"\n%05d," % (l2 + 3)) + 1
            while written < upto:
                written += os.write(master, text[written:upto])
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and len(self.gateway.listing("rowcounts")) < before + 2:
                time.sleep(0.01)
            time.sleep(0.2)
            os.close(master)
            master = None
            worker.join(60)
            self.assertFalse(worker.is_alive())
        finally:
            if master is not None:
                os.close(master)
            os.close(slave)
        err, counts = outcome.get("error"), self.sent_since(before)
        # The first segment's failure, then the read error, which it causes.
        self.assertIn(f"[Error 528] A failure occurred while executing rows {f1} through {l1} of a batch request", err or "")
        self.assertIn(f"[Error 541] Read error: read {path}: ", err)
        self.assertLess(err.index("[Error 528]"), err.index("[Error 541]"))
        # The records read before the error are not sent.
        self.assertEqual(counts, [l1 - f1 + 1, l2 - f2 + 1])
        self.assertEqual(con.select("SELECT i FROM unreadable ORDER BY i"), [[k] for k in range(f2, l2 + 1)])


if __name__ == "__main__":
    unittest.main()
