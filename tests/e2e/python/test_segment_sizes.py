"""Segments cut by message size, as the emulator receives them: for a table of message limits and
row sizes, from CSV files and from bound rows, with the parameters described by a StatementInfo or
a DataInfo parcel, and with multipart data, every request stays within the limit and holds as many
rows as it can, so a row held back opens the next segment rather than travelling alone."""
import unittest

from batch_host import BatchConnection, BatchTest


class SegmentSizes(BatchTest):
    # Bytes that follow each row's data parcel: none, or the parcel that ends multipart data.
    ROW_END = 0

    def csv_parcel(self, fields, length):
        """A data parcel of one CSV record: header, null bits, and each text with its 2-byte length."""
        return 4 + (fields + 7) // 8 + fields * (2 + length) + self.ROW_END

    def bound_parcel(self, length):
        """A data parcel of an (INTEGER, VARCHAR) row."""
        return 4 + 1 + 4 + 2 + length + self.ROW_END

    def sent(self, limit, table, sql, rows, parcel):
        """Runs the request on a connection with `limit` once with each kind of description; gives
        the row counts of each run's messages after checking that every message is as full as the
        limit allows, and that the table holds each run's rows."""
        runs = []
        for sip in ("true", "false"):
            con = BatchConnection(self.lib, self.gateway.params(max_message_body=str(limit), sip_support=sip))
            try:
                self.con.run(f"DELETE FROM {table}")
                before = len(self.gateway.listing("rowmessages"))
                con.run_rows(sql, rows)
            finally:
                self.assertIsNone(con.close())
            got = [(int(m["count"]), int(m["bytes"])) for m in self.gateway.listing("rowmessages")[before:]]
            got = [m for m in got if m[0]]
            for k, (count, size) in enumerate(got):
                if size > limit:
                    # Only a row that alone fills the limit goes past it, and it goes alone.
                    self.assertEqual(count, 1, (sip, got))
                if k + 1 < len(got):
                    # The next segment's first row did not fit.
                    self.assertGreater(size + parcel, limit, (sip, got))
            counts = [n for n, _ in got]
            # Rows of one size: every segment but the last holds the same number.
            self.assertEqual(len(set(counts[:-1])), min(1, len(counts) - 1), (sip, counts))
            self.assertLessEqual(counts[-1], counts[0], (sip, counts))
            self.assertEqual(self.con.select(f"SELECT COUNT(*) FROM {table}"), [[sum(counts)]])
            runs.append(counts)
        return runs

    def test_csv_segments_are_as_full_as_the_limit_allows(self):
        cases = [
            # limit, fields, field length, records
            (2500, 1, 99, 60),
            (2500, 4, 20, 100),
            (4000, 2, 150, 77),
            (10000, 3, 7, 2000),
            (65000, 1, 1000, 300),
            (2500, 1, 3000, 3),
        ]
        for limit, fields, length, records in cases:
            with self.subTest(limit=limit, fields=fields, length=length):
                table = f"csv_{limit}_{fields}_{length}"
                self.con.run(f"CREATE TABLE {table} (" + ", ".join(f"c{i} VARCHAR(4000)" for i in range(fields)) + ")")
                header = ",".join(f"c{i}" for i in range(fields))
                lines = [",".join(f"{r:0{length}d}"[-length:] for _ in range(fields)) for r in range(records)]
                path = self.csv(table + ".csv", header + "\n" + "\n".join(lines) + "\n")
                sql = "{fn vellamar_read_csv(" + path + ")}INSERT INTO " + table + " VALUES (" + ", ".join("?" * fields) + ")"
                for counts in self.sent(limit, table, sql, [], self.csv_parcel(fields, length)):
                    self.assertEqual(sum(counts), records)

    def test_the_record_that_did_not_fit_opens_the_next_segment(self):
        # 60 records of 100 bytes in messages of 2500 bytes once went as 13, 22, 1, 22, 1 and 1.
        self.con.run("CREATE TABLE hundred (v VARCHAR(200))")
        path = self.csv("hundred.csv", "v\n" + "".join("x" * 99 + "\n" for _ in range(60)))
        sql = "{fn vellamar_read_csv(" + path + ")}INSERT INTO hundred VALUES (?)"
        for counts in self.sent(2500, "hundred", sql, [], self.csv_parcel(1, 99)):
            self.assertNotIn(1, counts)
            full = counts[0]
            self.assertEqual(counts, [full] * (60 // full) + ([60 % full] if 60 % full else []))

    def test_bound_rows_segments_are_as_full_as_the_limit_allows(self):
        cases = [
            # limit, text length, rows
            (2500, 100, 60),
            (2500, 1, 500),
            (4000, 333, 50),
            (65000, 2000, 200),
            (2500, 3000, 3),
        ]
        for limit, length, count in cases:
            with self.subTest(limit=limit, length=length):
                table = f"bound_{limit}_{length}"
                self.con.run(f"CREATE TABLE {table} (i INTEGER, v VARCHAR(4000))")
                rows = [[k, "y" * length] for k in range(count)]
                for counts in self.sent(limit, table, f"INSERT INTO {table} VALUES (?, ?)", rows, self.bound_parcel(length)):
                    self.assertEqual(sum(counts), count)


class SegmentSizesOfMultipartData(SegmentSizes):
    ROW_END = 4
    GATEWAY_ARGS = ("--sip", "--lob-support")


if __name__ == "__main__":
    unittest.main()
