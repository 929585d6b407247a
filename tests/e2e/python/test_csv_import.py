"""CSV files of rows through the by-value family: segments of a 40,000-record file, quoting and
line breaks, parse errors in the middle, and files that cannot be read or opened."""
import os
import unittest

from batch_host import BatchTest


class CsvImport(BatchTest):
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
