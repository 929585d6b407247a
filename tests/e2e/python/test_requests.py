"""A SELECT through the by-value family against the emulator: metadata, typed rows with NULLs,
several statements, and an early close."""
import unittest

from request_host import Connection, GatewayTestCase


class Requests(GatewayTestCase):
    def setUp(self):
        self.con = Connection(self.lib, self.gateway.params())

    def tearDown(self):
        self.assertIsNone(self.con.close())

    def test_select_reads_typed_rows_with_nulls(self):
        rows = self.con.query("SELECT * FROM demo")
        got = self.con.fetch_all(rows)
        self.assertEqual(len(got), 8)
        self.assertEqual(got[0], [1, 10000000000, 1.5, "1.25", "row 1", "2024-01-01", "2024-01-01 12:34:56.000000"])
        for i, row in enumerate(got[1:]):
            self.assertEqual([v is None for v in row], [c == i for c in range(7)])
        self.assertIsNone(self.con.close_rows(rows))

    def test_many_rows_and_statements(self):
        rows = self.con.query("SELECT n FROM series(5000); SELECT n FROM series(3)")
        self.assertEqual([r[0] for r in self.con.fetch_all(rows)], list(range(1, 5001)))
        self.assertTrue(self.con.next_result(rows))
        self.assertEqual(self.con.fetch_all(rows), [[1], [2], [3]])
        self.assertFalse(self.con.next_result(rows))
        self.assertIsNone(self.con.close_rows(rows))

    def test_database_error_text(self):
        with self.assertRaises(RuntimeError) as caught:
            self.con.query("UPDATE nothing")
        self.assertIn("[Vellamar Database] [Error 3706]", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
