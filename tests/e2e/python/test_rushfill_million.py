"""A million rows loaded through one, two and four RushFill sessions, and a CSV file of a million
records over one load, each into an empty table that then holds exactly the rows sent. The rows
are compared in the database: every key once, and every other value derived from its key."""
import os
import struct
import tempfile

from rushfill_host import LoadTest, rushfill

N = 1_000_000
COLUMNS = "i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20)"
INSERT = "INSERT INTO {} VALUES (?, ?, ?, ?)"

_int, _long, _double = struct.Struct(">ci"), struct.Struct(">cq"), struct.Struct(">cd")


def million_batch():
    """Row k is (k, k * 1000003, k / 4, "name-k"), as the tagged values of one batch."""
    def row(k):
        name = b"name-%d" % k
        return b"".join((_int.pack(b"I", k), _long.pack(b"L", k * 1000003), _double.pack(b"D", 0.25 * k),
                         _long.pack(b"S", len(name)), name, b"Z"))
    return b"".join([row(k) for k in range(N)]) + b"Z"


class MillionRows(LoadTest):
    def assert_holds_the_million(self, table):
        # Each key from 0 to N-1 exactly once, and no row whose other values are not its key's.
        self.assertEqual(self.con.select(f"SELECT COUNT(*), COUNT(DISTINCT i), MIN(i), MAX(i) FROM {table}"),
                         [[N, N, 0, N - 1]])
        self.assertEqual(self.con.select(f"SELECT COUNT(*) FROM {table} WHERE b IS NULL OR f IS NULL OR v IS NULL OR "
                                         f"b <> i * 1000003 OR f <> i * 0.25 OR "
                                         f"v <> 'name-' || TRIM(CAST(i AS VARCHAR(20)))"), [[0]])

    def sessions_used(self, before):
        return len({con for con, _ in self.gateway.loads()[before:]})

    def test_a_million_rows_through_one_two_and_four_sessions(self):
        data = million_batch()
        for sessions in (1, 2, 4):
            with self.subTest(sessions=sessions):
                table = f"million{sessions}"
                self.con.run(f"CREATE TABLE {table} ({COLUMNS})")
                before = len(self.gateway.loads())
                self.con.close_rows(self.con.execute(rushfill(INSERT.format(table), sessions=sessions), raw=data))
                self.assertEqual(self.sessions_used(before), sessions)
                self.assert_holds_the_million(table)

    def test_a_csv_file_of_a_million_records(self):
        self.con.run(f"CREATE TABLE millioncsv ({COLUMNS})")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "million.csv")
            with open(path, "w", newline="") as f:
                f.write("i,b,f,v\n")
                f.write("".join([f"{k},{k * 1000003},{0.25 * k},name-{k}\n" for k in range(N)]))
            before = len(self.gateway.loads())
            self.con.close_rows(self.con.execute(rushfill("{fn vellamar_read_csv(" + path + ")}" + INSERT.format("millioncsv"),
                                                          sessions=4)))
        self.assertEqual(self.sessions_used(before), 4)
        begins = [t for t in self.gateway.requests() if t.startswith("BEGIN LOADING") and "millioncsv" in t]
        self.assertEqual(len(begins), 1)
        self.assert_holds_the_million("millioncsv")


if __name__ == "__main__":
    import unittest

    unittest.main()
