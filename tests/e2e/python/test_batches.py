"""Batches of bound rows through the by-value family against the emulator's tables: segments by
row count and by size read back equal, the typing of a batch across rows, and refused batches."""
import unittest

from batch_host import SIX, BatchConnection, BatchTest, first_line, six_readback, six_row
from bind_host import Typed


class Batches(BatchTest):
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


if __name__ == "__main__":
    unittest.main()
