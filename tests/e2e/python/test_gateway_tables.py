"""The emulator's tables read through the real library: a table of every declared type filled
with literals and read back in each of the three metadata forms the emulator answers with, and
a database failure of the tables reaching the host."""
import json
import unittest

import vellamar_host as host
from request_host import Connection

CREATE = ("CREATE TABLE every (i INTEGER, b BIGINT, s SMALLINT, y BYTEINT, d DECIMAL(10,2), n NUMBER, f FLOAT,"
          " c CHAR(5), v VARCHAR(10), vb VARBYTE(4), bt BYTE(2), dt DATE, tm TIME(3), ts TIMESTAMP(6),"
          " tz TIME(0) WITH TIME ZONE, tsz TIMESTAMP(2) WITH TIME ZONE, iv INTERVAL DAY(2) TO SECOND(3),"
          " ym INTERVAL YEAR TO MONTH, pd PERIOD(DATE), pt PERIOD(TIMESTAMP(3)), cl CLOB, bl BLOB, js JSON, x XML)"
          " UNIQUE PRIMARY INDEX (i)")
INSERT = ("INSERT INTO every VALUES (1, -2, 3, -4, 12.5, 1200, 1.5, 'ab', 'hello', x'0102', x'01', DATE '2024-03-05',"
          " TIME '12:34:56.789', TIMESTAMP '2024-01-02 03:04:05.123456', '12:00:00+05:30', '2024-01-02 03:04:05.12-08:00',"
          " '-1 02:03:04.5', '3-04', '2020-01-01,2020-12-31', '2020-01-01 00:00:00.5,2020-12-31 23:59:00', 'clob text',"
          " x'ff00', '{\"a\":1}', '<a/>')")
EXPECTED = [1, -2, 3, -4, "12.50", "1200", 1.5, "ab   ", "hello", b"\x01\x02", b"\x01\x00", "2024-03-05", "12:34:56.789",
            "2024-01-02 03:04:05.123456", "12:00:00+05:30", "2024-01-02 03:04:05.12-08:00", " -1 02:03:04.500", "  3-04",
            "2020-01-01,2020-12-31", "2020-01-01 00:00:00.500000,2020-12-31 23:59:00.000000", "clob text", b"\xff\x00",
            '{"a":1}', "<a/>"]


class GatewayTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()

    def run_with(self, *options):
        gateway = host.GatewayProcess("--address", "127.0.0.1", *options)
        self.addCleanup(gateway.stop)
        params = json.dumps({"host": "127.0.0.1", "logmech": "NONE", "cop": "false", "sslmode": "DISABLE",
                             "dbs_port": str(gateway.port), "connect_timeout": "3000"}).encode()
        con = Connection(self.lib, params)
        self.addCleanup(con.close)
        return gateway, con

    def test_every_type_reads_back_in_each_metadata_form(self):
        for options in ([], ["--lob-support"], ["--lob-support", "--sip"]):
            with self.subTest(options=options):
                _, con = self.run_with(*options)
                con.query(CREATE)
                con.query(INSERT)
                con.query("INSERT INTO every (i) VALUES (2)")
                rows = con.query("SELECT * FROM every ORDER BY i")
                self.assertEqual(con.fetch_all(rows), [EXPECTED, [2] + [None] * (len(EXPECTED) - 1)])

    def test_duplicate_key_is_a_database_failure(self):
        gateway, con = self.run_with()
        con.query("CREATE TABLE k (id INTEGER NOT NULL PRIMARY KEY)")
        con.query("INSERT INTO k VALUES (7)")
        with self.assertRaises(RuntimeError) as caught:
            con.query("INSERT INTO k VALUES (7)")
        self.assertIn("[Vellamar Database] [Error 2801] Duplicate unique prime key error in k.", str(caught.exception))
        # The program lists what it received.
        gateway.proc.stdin.write("requests\n")
        gateway.proc.stdin.flush()
        lines = []
        while (line := gateway.proc.stdout.readline().rstrip("\n")) != "end":
            lines.append(line)
        self.assertEqual(lines.count("request INSERT INTO k VALUES (7)"), 2)


if __name__ == "__main__":
    unittest.main()
