"""Result sets written to CSV files against the emulator's tables: a written file imports back
into a fresh table with the same contents, statements without a result set between the SELECTs,
and large objects that the database answers with locators."""
import csv
import os
import unittest

from batch_host import BatchConnection, BatchTest
from bind_host import Raw, Typed, long_value

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "expected")
SIX = "i INTEGER, b BIGINT, f FLOAT, v VARCHAR(40), d DATE, m DECIMAL(12,2)"
# Every column NULL in some row, texts that need quoting, the empty text beside NULL, and numbers
# that print in their shortest form.
SIX_ROWS = [
    [1, Raw(long_value(1 << 40)), 0.1, "plain", Typed("U", "2024-02-29"), Typed("M", "12.50")],
    [2, None, None, None, None, None],
    [3, Raw(long_value(-7)), -2.5e-300, 'say "hi", then\r\nleave', Typed("U", "1900-01-01"), Typed("M", "-0.05")],
    [4, Raw(long_value(0)), 1e300, "", Typed("U", "9999-12-31"), Typed("M", "9999999999.99")],
    [5, None, 3.0, " blanks kept ", None, Typed("M", "0")],
]
ONE_ROWS = [[None], ["a"], [None], [""], ["b"], [None]]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CsvRoundTrip(BatchTest):
    def export(self, sql, name):
        path = os.path.join(self.tmp.name, name)
        self.assertEqual(self.con.select("{fn vellamar_write_csv(%s)}%s" % (path, sql)), [])
        return path

    def test_a_written_file_imports_back_to_the_same_contents(self):
        cases = [("six", SIX, SIX_ROWS), ("one", "v VARCHAR(10)", ONE_ROWS)]
        for name, columns, rows in cases:
            with self.subTest(name):
                self.con.run(f"CREATE TABLE {name}_src ({columns})")
                self.con.run(f"CREATE TABLE {name}_dst ({columns})")
                markers = ", ".join("?" * len(rows[0]))
                err, _ = self.batch(f"INSERT INTO {name}_src VALUES ({markers})", rows)
                self.assertIsNone(err)
                path = self.export(f"SELECT * FROM {name}_src", name + ".csv")
                err, counts = self.batch("{fn vellamar_read_csv(%s)}INSERT INTO %s_dst VALUES (%s)" % (path, name, markers), [])
                self.assertIsNone(err)
                self.assertEqual(counts, [len(rows)])
                src = self.con.select(f"SELECT * FROM {name}_src")
                self.assertEqual(self.con.select(f"SELECT * FROM {name}_dst"), src)
                self.assertEqual(len(src), len(rows))
        # A NULL row of one column is a line of its own, the empty text a quoted nothing.
        self.assertEqual(read(os.path.join(self.tmp.name, "one.csv")), b'v\n\na\n\n""\nb\n\n')

    def test_an_update_between_the_selects_takes_no_file(self):
        self.con.run("CREATE TABLE upd (k INTEGER, v VARCHAR(20))")
        err, _ = self.batch("INSERT INTO upd VALUES (?, ?)", [[1, "one"], [2, "two, three"]])
        self.assertIsNone(err)
        folder = os.path.join(self.tmp.name, "upd")
        os.mkdir(folder)
        path = os.path.join(folder, "out.csv")
        self.con.select("{fn vellamar_write_csv(%s)}SELECT k, v FROM upd ORDER BY k; "
                        "UPDATE upd SET v = 'changed' WHERE k = 2; SELECT k, v FROM upd ORDER BY k; "
                        "SELECT COUNT(*) AS n FROM upd WHERE v = 'changed'" % path)
        self.assertEqual(sorted(os.listdir(folder)), ["out.csv", "out_1.csv", "out_2.csv"])
        for name in ["out.csv", "out_1.csv", "out_2.csv"]:
            self.assertEqual(read(os.path.join(folder, name)), read(os.path.join(EXPECTED, "csv_update_" + name)), name)
        self.assertEqual(self.con.select("SELECT v FROM upd WHERE k = 2"), [["changed"]])


class LocatorExport(BatchTest):
    """A CSV export of CLOB, XML and JSON columns that the database answers with locators: each
    text is looked up with its own request, which is closed before the next one and leaves no
    spool behind; no transaction command runs while the export reads its rows."""
    GATEWAY_ARGS = ("--sip", "--lob-locators")

    def test_large_objects_are_fetched_by_locator_and_each_lookup_closed(self):
        self.con.run("CREATE TABLE docs (k INTEGER, c CLOB, x XML, j JSON)")
        long_text = "line, " * 2000
        rows = [[1, 'quote " and, comma', "<a>1</a>", '{"a": 1}'],
                [2, None, None, None],
                [3, long_text, "<b/>", "[1, 2]"]]
        err, _ = self.batch("INSERT INTO docs VALUES (?, ?, ?, ?)", rows)
        self.assertIsNone(err)
        # Responses of at most 4000 bytes: the long text's answer cannot come in one message.
        small = BatchConnection(self.lib, self.gateway.params(max_message_body="4000"))
        try:
            before = len(self.gateway.exchanges())
            path = os.path.join(self.tmp.name, "docs.csv")
            self.assertEqual(small.select("{fn vellamar_write_csv(%s)}SELECT k, c, x, j FROM docs ORDER BY k" % path), [])
        finally:
            self.assertIsNone(small.close())
        with open(path, newline="") as f:
            got = list(csv.reader(f))
        self.assertEqual(got, [["k", "c", "x", "j"]] + [[str(r[0])] + [v or "" for v in r[1:]] for r in rows])

        seen = self.gateway.exchanges()[before:]
        starts = [e for e in seen if e["kind"] == "start"]
        self.assertTrue(starts[0]["text"].endswith("SELECT k, c, x, j FROM docs ORDER BY k"), starts[0])
        lookups = [e for e in starts if e["text"] == "SELECT ?"]
        self.assertEqual(len(lookups), 6)
        first, last = seen.index(lookups[0]), seen.index(lookups[-1])
        # No request after the export's own found a spool left behind, and nothing but the
        # look-ups (no transaction command) ran while the export read its rows.
        self.assertEqual([e for e in starts if e["left"] != "0"], [])
        self.assertEqual([e["text"] for e in seen[first:last + 1] if e["kind"] == "start" and e["text"] != "SELECT ?"], [])
        self.assertEqual({e["connection"] for e in seen}, {starts[0]["connection"]})
        # A look-up whose answer the database still holds is cancelled before anything else runs.
        for e in lookups:
            after = seen[seen.index(e) + 1:]
            ends = [x for x in after if x["kind"] in ("start", "cancel")][:1]
            if ends and ends[0]["kind"] == "cancel":
                self.assertEqual(ends[0]["request"], e["request"])
        # The long text's answer spans several messages: its look-up fetched them all.
        self.assertGreaterEqual(len([e for e in seen if e["kind"] == "continue" and e["request"] == lookups[3]["request"]]), 2)


class LocatorExportInPieces(LocatorExport):
    """With multipart LOB support a long answer comes in pieces and its last message ends it."""
    GATEWAY_ARGS = ("--sip", "--lob-support", "--lob-locators")


if __name__ == "__main__":
    unittest.main()
