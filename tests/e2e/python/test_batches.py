"""Batches of bound rows and CSV files of rows through the by-value family against the emulator's
tables: segments by row count and by size, per-row failures and the saved error texts, the typing
of a batch across rows, and CSV imports with parse and read failures."""
import os
import tempfile
import threading
import time
import unittest

import vellamar_host as host
from bind_host import BindConnection, BindGateway, Raw, Typed, encode_rows, long_value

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


class Batches(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()
        cls.gateway = BindGateway("--sip")
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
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
        counts = [int(r["count"]) for r in self.gateway.listing("rowcounts")[before:]]
        return err, [n for n in counts if n]

    def saved_errors(self, sql):
        """The saved per-row texts, each cut to its first line (stack lines follow it)."""
        got = self.con.select("{fn vellamar_nativesql}{fn vellamar_get_errors}" + sql)
        text = got[0][0] if got else ""
        return [line for line in text.split("\n") if line.startswith("[Version ")]

    def test_hundred_thousand_rows_of_six_types_go_in_segments_and_read_back(self):
        self.con.run(f"CREATE TABLE big ({SIX})")
        err, counts = self.batch("INSERT INTO big VALUES (?, ?, ?, ?, ?, ?)", [six_row(k) for k in range(100000)])
        self.assertIsNone(err)
        self.assertEqual(counts, [16383] * 6 + [100000 - 6 * 16383])
        got = self.con.select("SELECT * FROM big ORDER BY i")
        self.assertEqual(len(got), 100000)
        for k in (0, 1, 16382, 16383, 65535, 65536, 99999):
            self.assertEqual(got[k], six_readback(k))
        self.assertEqual(got, [six_readback(k) for k in range(100000)])

    def test_a_small_message_limit_cuts_segments_by_size(self):
        self.con.close()
        self.con = BatchConnection(self.lib, self.gateway.params(max_message_body="4000"))
        self.con.run("CREATE TABLE sized (i INTEGER, v VARCHAR(200))")
        rows = [[k, "x" * 100] for k in range(200)]
        err, counts = self.batch("INSERT INTO sized VALUES (?, ?)", rows)
        self.assertIsNone(err)
        self.assertGreater(len(counts), 5)
        self.assertEqual(sum(counts), 200)
        # Each data parcel is 4 + 1 + 4 + 2 + 100 bytes; the request's own parcels take the rest.
        self.assertLessEqual(max(counts) * 111, 4000)
        self.assertEqual(self.con.select("SELECT i, v FROM sized ORDER BY i"), rows)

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

    def test_rows_type_each_other(self):
        self.con.run("CREATE TABLE typed (i INTEGER, t CLOB, d DECIMAL(10,3), c CHAR(6))")
        before = len(self.gateway.listing("elicited"))
        rows = [[None, "a" * 10, Typed("M", "1.5"), "ab"],
                [7, "b" * 10, Typed("M", "123.456"), None],
                [None, "c" * 40000, None, "abcdef"]]
        err, counts = self.batch("INSERT INTO typed VALUES (?, ?, ?, ?)", rows)
        self.assertIsNone(err)
        self.assertEqual(counts, [3])
        got = self.con.select("SELECT * FROM typed ORDER BY d")
        self.assertEqual(sorted(got, key=lambda r: r[1]), [
            [None, "a" * 10, "1.500", "ab    "],
            [7, "b" * 10, "123.456", None],
            [None, "c" * 40000, None, "abcdef"]])
        lobs = self.gateway.listing("elicited")[before:]
        self.assertEqual([int(e["size"]) for e in lobs], [10, 10, 40000])

    def test_batch_refusals_reach_the_host(self):
        cases = [
            ([[1, 2], [1, 2, 3]],
             "[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 3"),
            ([[1], ["text"]],
             "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type INTEGER (496)"),
            ([[b"\x01" * 70000], ["text"]],
             "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type BLOB (404)"),
        ]
        for rows, want in cases:
            with self.subTest(want=want):
                err, counts = self.batch("INSERT INTO nowhere VALUES (" + ", ".join("?" * len(rows[0])) + ")", rows)
                self.assertIn(want, first_line(err))
                self.assertEqual(counts, [])

    def csv(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def test_csv_file_of_forty_thousand_records(self):
        self.con.run("CREATE TABLE fromcsv (i INTEGER, v VARCHAR(30))")
        lines = ["i,v"] + [f"{k},value {k}" for k in range(40000)]
        path = self.csv("forty.csv", "\n".join(lines) + "\n")
        err, counts = self.batch("{fn vellamar_read_csv(" + path + ")}INSERT INTO fromcsv VALUES (?, ?)", [])
        self.assertIsNone(err)
        self.assertEqual(counts, [16381, 16383, 7236])
        got = self.con.select("SELECT i, v FROM fromcsv ORDER BY i")
        self.assertEqual(got, [[k, f"value {k}"] for k in range(40000)])

    def test_csv_quoting_line_breaks_blank_lines_and_header(self):
        self.con.run("CREATE TABLE quoted (i INTEGER, v VARCHAR(40))")
        text = ('num,text\n1,"a, b"\n\n2,"line\r\nbreak"\n3,"say ""hi"""\n4,\n\n5,""\n')
        path = self.csv("quoted.csv", text)
        err, counts = self.batch("{fn vellamar_read_csv(" + path + ")}INSERT INTO quoted VALUES (?, ?)", [])
        self.assertIsNone(err)
        self.assertEqual(self.con.select("SELECT i, v FROM quoted ORDER BY i"),
                         [[1, "a, b"], [2, "line\r\nbreak"], [3, 'say "hi"'], [4, None], [5, ""]])

    def test_csv_parse_errors_in_the_middle_and_an_unreadable_file(self):
        self.con.run("CREATE TABLE parsed (i INTEGER, v VARCHAR(40))")
        text = "i,v\n1,one\n2,tw\"o\n3,three\n4,four,extra\n5,five\n"
        path = self.csv("broken.csv", text)
        err, counts = self.batch("{fn vellamar_read_csv(" + path + ")}INSERT INTO parsed VALUES (?, ?)", [])
        self.assertIn("[Error 528] A failure occurred while reading rows 1 through 5 from a batch file", err)
        self.assertIn("bare quote", err)
        self.assertEqual(self.con.select("SELECT i FROM parsed ORDER BY i"), [[1], [3], [5]])

        err, counts = self.batch("{fn vellamar_read_csv(" + self.tmp.name + ")}INSERT INTO parsed VALUES (?, ?)", [])
        self.assertIn("[Error 541] Read error:", err)
        self.assertEqual(counts, [])
        missing = os.path.join(self.tmp.name, "missing.csv")
        err, counts = self.batch("{fn vellamar_read_csv(" + missing + ")}INSERT INTO parsed VALUES (?, ?)", [])
        self.assertIn("[Error 542]", err)


if __name__ == "__main__":
    unittest.main()
