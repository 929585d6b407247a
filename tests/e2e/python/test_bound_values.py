"""Bound values through the by-value family against the emulator's tables: every type filled from
every kind the family sends and read back, forced types, deferred LOBs in chunks, a cancel between
chunks, elicited files and bad host input."""
import hashlib
import os
import struct
import tempfile
import threading
import time
import unittest

from bind_host import BindConnection, BindGateway, Raw, Typed, long_value
from request_host import GatewayTestCase

# Column, declared type, and one value per bound kind: text, a native number or bytes, a typed
# tag, and what each reads back as.
COLUMNS = [
    ("ci", "INTEGER", ["7", 7, Raw(long_value(-7))], [7, 7, -7]),
    ("cb", "BIGINT", ["-9000000000", 2**40, 3.0], [-9000000000, 2**40, 3]),
    ("cs", "SMALLINT", ["-300", 300, Raw(long_value(12))], [-300, 300, 12]),
    ("ct", "BYTEINT", ["-5", 5, Typed("M", "100")], [-5, 5, 100]),
    ("cd", "DECIMAL(12,2)", ["-12.34", 5, Typed("M", "9999999999.99")], ["-12.34", "5.00", "9999999999.99"]),
    ("cn", "NUMBER", ["3.14159", -2**40, Typed("M", "-0.000001")], ["3.14159", str(-2**40), "-.000001"]),
    ("cf", "FLOAT", ["2.5", -1.25e-300, 3], [2.5, -1.25e-300, 3.0]),
    ("cc", "CHAR(5)", ["ab", "h\u00e9", "abcde"], ["ab   ", "h\u00e9  ", "abcde"]),
    ("cv", "VARCHAR(20)", ["h\u00e9llo w\u00f6rld", "", 42], ["h\u00e9llo w\u00f6rld", "", "42"]),
    ("cy", "VARBYTE(10)", [b"\x00\xff\x10", b"", b"\x7f" * 10], [b"\x00\xff\x10", b"", b"\x7f" * 10]),
    ("ca", "DATE", ["2024-02-29", Typed("U", "1900-01-01"), Typed("U", "9999-12-31")],
     ["2024-02-29", "1900-01-01", "9999-12-31"]),
    ("cm", "TIME(3)", ["12:34:56.789", Typed("V", "00:00:00.000"), Typed("V", "23:59:59.999")],
     ["12:34:56.789", "00:00:00.000", "23:59:59.999"]),
    ("cp", "TIMESTAMP(6)", ["2024-01-02 03:04:05.123456", Typed("X", "1999-12-31 23:59:59.999999"),
                            Typed("X", "2000-02-29 00:00:00.000000")],
     ["2024-01-02 03:04:05.123456", "1999-12-31 23:59:59.999999", "2000-02-29 00:00:00.000000"]),
    ("cw", "TIME(0) WITH TIME ZONE", ["12:34:56+05:30", Typed("W", "00:00:01-11:00"), Typed("W", "23:00:00+00:00")],
     ["12:34:56+05:30", "00:00:01-11:00", "23:00:00+00:00"]),
    ("cz", "TIMESTAMP(0) WITH TIME ZONE", ["2024-01-02 03:04:05-08:00", Typed("Y", "2024-06-30 23:59:59+14:00"),
                                           Typed("Y", "1970-01-01 00:00:00+00:00")],
     ["2024-01-02 03:04:05-08:00", "2024-06-30 23:59:59+14:00", "1970-01-01 00:00:00+00:00"]),
    ("ciy", "INTERVAL YEAR(2)", [" 12", "-99", "  0"], [" 12", "-99", "  0"]),
    ("cim", "INTERVAL HOUR(2) TO MINUTE", [" 10:20", "-23:59", "  0:00"], [" 10:20", "-23:59", "  0:00"]),
    ("cis", "INTERVAL DAY(2) TO SECOND(2)", [" 12 10:20:30.50", "-99 23:59:59.99", "  0 00:00:00.00"],
     [" 12 10:20:30.50", "-99 23:59:59.99", "  0 00:00:00.00"]),
    ("cl", "CLOB", ["x" * 100, "\u00fc" * 50, ""], ["x" * 100, "\u00fc" * 50, ""]),
    ("co", "BLOB", [b"\x01" * 100, bytes(range(256)), b""], [b"\x01" * 100, bytes(range(256)), b""]),
    ("cj", "JSON(1000)", ['{"a":1}', "[1,2,3]", '"\u00e9"'], ['{"a":1}', "[1,2,3]", '"\u00e9"']),
    ("cx", "XML", ["<a/>", "<b x='1'>t</b>", "<c/>"], ["<a/>", "<b x='1'>t</b>", "<c/>"]),
]


def create_all_types(con, table):
    con.run(f"CREATE TABLE {table} (id INTEGER, " + ", ".join(f"{n} {t}" for n, t, _, _ in COLUMNS) + ")")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def driver_message(text):
    """The first line of an error text, after the driver's or database's prefix."""
    first = text.split("\n")[0]
    for prefix in ("[Vellamar SQL Driver] ", "[Vellamar Database] "):
        if prefix in first:
            return first.split(prefix, 1)[1]
    return first


class BoundValues(GatewayTestCase):
    gateway_class = BindGateway
    SIP = False

    def setUp(self):
        self.con = BindConnection(self.lib, self.gateway.params())

    def tearDown(self):
        self.assertIsNone(self.con.close())

    def test_every_type_from_every_kind_reads_back_equal(self):
        create_all_types(self.con, "alltypes")
        markers = ", ".join("?" for _ in range(len(COLUMNS) + 1))
        for k in range(3):
            self.con.run(f"INSERT INTO alltypes VALUES ({markers})", [k] + [c[2][k] for c in COLUMNS])
        self.con.run(f"INSERT INTO alltypes VALUES ({markers})", [3] + [None] * len(COLUMNS))
        got = self.con.select("SELECT * FROM alltypes ORDER BY id")
        self.assertEqual(len(got), 4)
        for k in range(3):
            for i, (name, _, _, want) in enumerate(COLUMNS):
                self.assertEqual(got[k][i + 1], want[k], f"{name} kind {k}")
        self.assertEqual(got[3], [3] + [None] * len(COLUMNS))

    def test_forced_types(self):
        self.con.run("CREATE TABLE forced (c CHAR(5), d DECIMAL(10,2), t TIME(3), z TIMESTAMP(6) WITH TIME ZONE, "
                     "i INTERVAL DAY(2) TO SECOND(3), s SMALLINT, l CLOB, b BLOB)")
        text = ("{fn VELLAMAR_PARAMETER(1, CHAR(5))}{fn VELLAMAR_PARAMETER(2, DECIMAL(10,2))}"
                "{fn VELLAMAR_PARAMETER(3, TIME(3))}{fn VELLAMAR_PARAMETER(4, TIMESTAMP(6) WITH TIME ZONE)}"
                "{fn VELLAMAR_PARAMETER(5, INTERVAL DAY(2) TO SECOND(3))}{fn VELLAMAR_PARAMETER(6, SMALLINT)}"
                "{fn VELLAMAR_PARAMETER(7, DATASET STORAGE FORMAT CSV)}{fn VELLAMAR_PARAMETER(8, DATASET STORAGE FORMAT AVRO)}"
                "INSERT INTO forced VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        before = len(self.gateway.listing("elicited"))
        self.con.run(text, ["abcd\u00e9fg", "1.5", "01:02:03.456", "2024-03-04 05:06:07.123456+01:00", " 12 01:02:03.456",
                            Raw(long_value(-32768)), "a,b\n1,2\n", b"\x00avro\xff"])
        self.con.run(text, [None] * 8)
        got = self.con.select("SELECT * FROM forced")
        self.assertEqual(got[0], ["abcd ", "1.50", "01:02:03.456", "2024-03-04 05:06:07.123456+01:00", " 12 01:02:03.456",
                                  -32768, "a,b\n1,2\n", b"\x00avro\xff"])
        self.assertEqual(got[1], [None] * 8)
        lobs = self.gateway.listing("elicited")[before:]
        self.assertEqual([(e["kind"], e["token"], e["complete"]) for e in lobs], [("lob", "1", "1"), ("lob", "2", "1")])

    def test_error_texts_reach_the_host_and_a_rejected_row_sends_nothing(self):
        self.con.run("CREATE TABLE errs (n NUMBER, t TIME(0), b BYTE(4), s SMALLINT)")
        cases = [
            ("INSERT INTO errs (n) VALUES (?)", [Typed("M", "abc")], "Parameter 1 is an invalid value",
             "Invalid decimal value abc"),
            ("INSERT INTO errs (n) VALUES (?)", [Typed("M", "9" * 45)], "Parameter 1 SQL data type NUMBER 604 length 21 is too large",
             None),
            ("{fn VELLAMAR_PARAMETER(1, BYTE(4))}INSERT INTO errs (b) VALUES (?)", [b"x" * 70000],
             "Parameter 1 SQL data type BYTE 692 length 70000 is too large", None),
            ("{fn VELLAMAR_PARAMETER(1, SMALLINT)}INSERT INTO errs (s) VALUES (?)", [5],
             "Parameter 1 SMALLINT value must be int64 not int32", None),
            ("{fn VELLAMAR_PARAMETER(1, SMALLINT)}INSERT INTO errs (s) VALUES (?)", [Raw(long_value(40000))],
             "Parameter 1 is an invalid value", "Value 40000 is outside the range -32768 to 32767 of data type SMALLINT"),
            ("{fn VELLAMAR_PARAMETER(1, FLOAT)}INSERT INTO errs (n) VALUES (?)", [1.5],
             "Parameter 1 FLOAT value must be string not float64", None),
            ("{fn VELLAMAR_PARAMETER(0, FLOAT)}INSERT INTO errs (n) VALUES (?)", ["1"],
             "Parameter number 0 specified in the vellamar_parameter escape function must be 1 or more", None),
            ("{fn VELLAMAR_PARAMETER(2, FLOAT)}INSERT INTO errs (n) VALUES (?)", ["1"],
             "Parameter number 2 specified in the vellamar_parameter escape function exceeds the parameter count 1", None),
            ("{fn VELLAMAR_PARAMETER(1, float)}INSERT INTO errs (n) VALUES (?)", ["1"],
             "Invalid data type 'float' (parameter index 1) for escape function VELLAMAR_PARAMETER", None),
            ("INSERT INTO errs (n) VALUES (?)", [1] * 65536, "Too many bound parameter values: 65536", None),
        ]
        if self.SIP:
            # Without statement information a time travels as text and is not measured.
            cases.append(("INSERT INTO errs (t) VALUES (?)", [Typed("V", "12:34:567")],
                          "Parameter 1 SQL data type TIME 760 invalid length 9", None))
        for sql, row, message, cause in cases:
            before = self.gateway.received()
            with self.assertRaises(RuntimeError, msg=message) as caught:
                self.con.execute(sql, row)
            self.assertEqual(driver_message(str(caught.exception)), message)
            if cause:
                self.assertIn("Caused by " + cause, str(caught.exception))
            self.assertEqual(self.gateway.received(), before, f"{message}: a rejected row reached the emulator")
        self.assertEqual(self.con.select("SELECT 1"), [[1]])

    def test_bad_host_input_leaves_the_connection_usable(self):
        self.con.run("CREATE TABLE bad (a INTEGER, b VARCHAR(10))")
        good = b"I" + struct.pack(">i", 1) + b"S" + struct.pack(">q", 2) + b"ok" + b"ZZ"
        cases = [
            # The text claims more bytes than the buffer holds.
            (b"I" + struct.pack(">i", 1) + b"S" + struct.pack(">q", 1000) + b"ok" + b"ZZ", None, "is cut short"),
            # The byte count given is shorter than the buffer written.
            (good, len(good) - 3, "cut short"),
            # A tag the family has no kind for.
            (b"I" + struct.pack(">i", 1) + b"T" + b"\x01" + b"ZZ", None, "unrecognized bind type"),
        ]
        for raw, length, fragment in cases:
            with self.assertRaises(RuntimeError) as caught:
                self.con.execute("INSERT INTO bad VALUES (?, ?)", raw=raw, length=length)
            self.assertIn(fragment, str(caught.exception))
        # Fewer values than markers: the database refuses the row.
        with self.assertRaises(RuntimeError) as caught:
            self.con.execute("INSERT INTO bad VALUES (?, ?)", [1])
        self.assertIn("[Vellamar Database] [Error", str(caught.exception))
        self.con.execute("INSERT INTO bad VALUES (?, ?)", raw=good)
        self.assertEqual(self.con.select("SELECT * FROM bad"), [[1, "ok"]])

    def test_deferred_lobs_go_by_elicitation_above_32000_bytes(self):
        self.con.run("CREATE TABLE lobs (id INTEGER, c CLOB, b BLOB)")
        before = len(self.gateway.listing("elicited"))
        self.con.run("INSERT INTO lobs VALUES (?, ?, ?)", [1, "a" * 32000, b"\x02" * 64000])
        self.assertEqual(len(self.gateway.listing("elicited")), before)
        self.con.run("INSERT INTO lobs VALUES (?, ?, ?)", [2, "a" * 32001, b"\x02" * 64001])
        lobs = self.gateway.listing("elicited")[before:]
        self.assertEqual([(e["token"], e["size"], e["prefix"], e["complete"]) for e in lobs],
                         [("1", "32001", "1", "1"), ("2", "64001", "1", "1")])
        got = self.con.select("SELECT id, c, b FROM lobs ORDER BY id")
        self.assertEqual(got, [[1, "a" * 32000, b"\x02" * 64000], [2, "a" * 32001, b"\x02" * 64001]])


class BoundValuesWithStatementInfoAndLobParcels(BoundValues):
    """The same with parameters described by StatementInfo and the data in multipart parcels."""

    GATEWAY_ARGS = ("--sip", "--lob-support")
    SIP = True


class ChunkedUploads(GatewayTestCase):
    """A small using-data limit, so that megabytes go in many chunks."""

    gateway_class = BindGateway
    GATEWAY_ARGS = ("--max-using-data", "65100")

    def setUp(self):
        self.con = BindConnection(self.lib, self.gateway.params())

    def tearDown(self):
        self.assertIsNone(self.con.close())

    def test_five_megabyte_clob_and_blob_arrive_whole_in_chunks(self):
        self.con.run("CREATE TABLE big (c CLOB, b BLOB)")
        clob = ("0123456789abcdef" * (5 * 1024 * 1024 // 16)).encode()
        blob = os.urandom(5 * 1024 * 1024)
        before = len(self.gateway.listing("elicited"))
        self.con.run("INSERT INTO big VALUES (?, ?)", [clob.decode(), blob])
        lobs = self.gateway.listing("elicited")[before:]
        self.assertEqual(len(lobs), 2)
        for e, data in zip(lobs, (clob, blob)):
            chunks = [int(n) for n in e["chunks"].split(",")]
            self.assertEqual(e["sha256"], sha256(data))
            self.assertEqual((e["prefix"], e["complete"]), ("1", "1"))
            # 65,000-byte chunks, the first carrying the LOB's 8-byte length besides.
            self.assertEqual(chunks[0], 65000 + 8)
            self.assertTrue(all(n == 65000 for n in chunks[1:-1]))
            self.assertEqual(sum(chunks), len(data) + 8)
            self.assertEqual(int(e["receipts"]), len(chunks) - 1)

    def test_cancel_between_chunks_aborts_with_530_and_the_connection_goes_on(self):
        self.con.run("CREATE TABLE cancelled (c CLOB)")
        before = len(self.gateway.listing("elicited"))
        aborts = len(self.gateway.listing("aborts"))
        outcome = {}

        def insert():
            try:
                self.con.run("INSERT INTO cancelled VALUES (?)", ["z" * (16 * 1024 * 1024)])
            except RuntimeError as e:
                outcome["error"] = str(e)

        worker = threading.Thread(target=insert)
        worker.start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            lobs = self.gateway.listing("elicited")[before:]
            if lobs and lobs[0]["chunks"]:
                break
            time.sleep(0.01)
        self.assertIsNone(self.con.cancel())
        worker.join(60)
        self.assertFalse(worker.is_alive())
        self.assertIn("[Error 530]", outcome.get("error", ""))
        self.assertEqual(self.gateway.listing("aborts")[aborts:], [{"flavor": "40"}])
        lob = self.gateway.listing("elicited")[before]
        self.assertEqual(lob["complete"], "0")
        self.assertEqual(self.con.select("SELECT COUNT(*) FROM cancelled"), [[0]])
        self.con.run("INSERT INTO cancelled VALUES (?)", ["after"])
        self.assertEqual(self.con.select("SELECT c FROM cancelled"), [["after"]])


class ElicitedFiles(GatewayTestCase):
    gateway_class = BindGateway
    GATEWAY_ARGS = ("--max-using-data", "65100")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.dir.cleanup()

    def setUp(self):
        self.con = BindConnection(self.lib, self.gateway.params())

    def tearDown(self):
        self.assertIsNone(self.con.close())

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_a_named_regular_file_arrives_whole(self):
        data = os.urandom(300000)
        with open(self.path("whole.bin"), "wb") as f:
            f.write(data)
        before = len(self.gateway.listing("elicited"))
        self.assertEqual(self.con.select(f"/*elicit file={self.path('whole.bin')}*/SELECT 1"), [[1]])
        e = self.gateway.listing("elicited")[before]
        self.assertEqual((e["kind"], e["name"], e["size"], e["sha256"], e["complete"]),
                         ("file", self.path("whole.bin"), str(len(data)), sha256(data), "1"))
        self.assertTrue(all(int(n) <= 1000000 - 100 for n in e["chunks"].split(",")))

    def test_files_that_cannot_be_sent_give_an_empty_last_chunk_and_the_file_failure(self):
        open(self.path("empty.txt"), "wb").close()
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("directory"))
        with open(self.path("secret.txt"), "wb") as f:
            f.write(b"not for the server")
        cases = [
            (f"/*elicit file={self.path('missing.txt')}*/SELECT 1", "No such file or directory"),
            (f"/*elicit file={self.path('fifo')}*/SELECT 1", "The file is not a regular file"),
            (f"/*elicit file={self.path('directory')}*/SELECT 1", "The file is not a regular file"),
            (f"/*elicit file=/dev/zero*/SELECT 1", "The file is not a regular file"),
            ("/*elicit filehex=" + self.path("secret.txt").encode().hex() + "*/SELECT 1",
             "The file name does not appear in the text of the request"),
        ]
        for sql, cause in cases:
            before = len(self.gateway.listing("elicited"))
            with self.assertRaises(RuntimeError, msg=sql) as caught:
                self.con.select(sql)
            text = str(caught.exception)
            self.assertIn("[Vellamar Database] [Error", text)
            self.assertIn("was requested by the Vellamar Database and could not be opened", text)
            self.assertIn(cause, text)
            e = self.gateway.listing("elicited")[before]
            self.assertEqual((e["kind"], e["size"], e["chunks"]), ("file", "0", "0"), sql)
        # An empty file is sent as one empty last chunk and is no failure of the driver.
        before = len(self.gateway.listing("elicited"))
        try:
            self.con.select(f"/*elicit file={self.path('empty.txt')}*/SELECT 1")
        except RuntimeError as e:
            self.assertNotIn("could not be opened", str(e))
        e = self.gateway.listing("elicited")[before]
        self.assertEqual((e["size"], e["chunks"]), ("0", "0"))
        self.assertEqual(self.con.select("SELECT 1"), [[1]])


if __name__ == "__main__":
    unittest.main()
