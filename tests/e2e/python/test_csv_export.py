"""Result sets written to CSV files and stored-procedure text in pieces, through the by-value
family against the emulator program."""
import hashlib
import os
import tempfile
import unittest

from request_host import Connection, GatewayTestCase

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "expected")
# Three result sets with a statement without one between them; the last has no rows.
EXPORT_SQL = ("{fn vellamar_write_csv(%s)}SELECT * FROM demo; DATABASE demo; SELECT n FROM series(3); "
              "SELECT n FROM series(0)")
# A CREATE PROCEDURE text of 2 MB whose two-byte character straddles the first piece's cut.
PIECE = 999496


def long_procedure(size):
    head = "CREATE PROCEDURE big() BEGIN "
    tail = " END"
    body = bytearray(b"x" * (size - len(head) - len(tail)))
    text = bytearray(head.encode() + body + tail.encode())
    text[PIECE - 1:PIECE + 1] = "é".encode()
    return bytes(text)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def procedures(gateway):
    gateway.proc.stdin.write("procedures\n")
    gateway.proc.stdin.flush()
    out = []
    while True:
        line = gateway.proc.stdout.readline().strip()
        if line == "end":
            return out
        fields = dict(item.split("=", 1) for item in line.split()[1:])
        out.append(fields)


class WithFiles(GatewayTestCase):
    """A connection and a folder of files for the test, both gone after it."""

    def setUp(self):
        self.con = Connection(self.lib, self.gateway.params())
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.assertIsNone(self.con.close())
        self.dir.cleanup()


class CsvExport(WithFiles):

    def run_query(self, sql):
        rows = self.con.query(sql)
        got = self.con.fetch_all(rows)
        self.assertIsNone(self.con.close_rows(rows))
        return got

    def test_result_sets_to_numbered_files(self):
        out = os.path.join(self.dir.name, "out.csv")
        self.assertEqual(self.run_query(EXPORT_SQL % out), [])
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["out.csv", "out_1.csv", "out_2.csv"])
        for name in ["out.csv", "out_1.csv", "out_2.csv"]:
            self.assertEqual(read(os.path.join(self.dir.name, name)), read(os.path.join(EXPECTED, "csv_export_" + name)), name)
        self.assertEqual(read(os.path.join(self.dir.name, "out_2.csv")), b"n\n")  # header only

    def test_number_goes_into_the_file_name_only(self):
        folder = os.path.join(self.dir.name, "run.d")
        os.mkdir(folder)
        self.run_query("{fn vellamar_write_csv(%s)}SELECT n FROM series(1); SELECT n FROM series(2)" % os.path.join(folder, "out"))
        self.assertEqual(sorted(os.listdir(folder)), ["out", "out_1"])
        self.assertEqual(read(os.path.join(folder, "out_1")), b"n\n1\n2\n")

    def test_fake_result_sets_carry_warning_547(self):
        out = os.path.join(self.dir.name, "fake.csv")
        self.run_query("{fn vellamar_fake_result_sets}{fn vellamar_write_csv(%s)}DATABASE demo; SELECT n FROM series(2)" % out)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["fake.csv", "fake_1.csv", "fake_2.csv"])
        fake = read(out).decode()
        header, row = fake.split("\n", 1)
        self.assertEqual(header, "NativeSQL,RequestNumber,StatementNumber,ActivityType,ActivityCount,WarningCode,"
                                 "WarningMessage,ColumnMetadata,ParameterMetadata")
        self.assertIn(",1,25,0,547,", row)
        self.assertIn("[Warning 547] No result set was produced for statement 1 (activity type 'Database').\u00a0"
                      "Cannot export results to file %s." % out, row)
        self.assertTrue(read(os.path.join(self.dir.name, "fake_1.csv")).startswith(b"NativeSQL,"))
        self.assertEqual(read(os.path.join(self.dir.name, "fake_2.csv")), b"n\n1\n2\n")

    def test_inaccessible_file_is_548(self):
        with self.assertRaises(RuntimeError) as caught:
            self.con.query("{fn vellamar_write_csv(/no/such/dir/out.csv)}SELECT n FROM series(1)")
        self.assertIn("[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file /no/such/dir/out.csv",
                      str(caught.exception))
        # The second result set's file cannot be made: a folder has its name.
        os.mkdir(os.path.join(self.dir.name, "o_1.csv"))
        with self.assertRaises(RuntimeError) as caught:
            self.con.query("{fn vellamar_write_csv(%s)}SELECT n FROM series(1); SELECT n FROM series(2)"
                           % os.path.join(self.dir.name, "o.csv"))
        self.assertIn("[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file %s"
                      % os.path.join(self.dir.name, "o_1.csv"), str(caught.exception))
        self.assertEqual(read(os.path.join(self.dir.name, "o.csv")), b"n\n1\n")

    @unittest.skipUnless(os.access("/dev/full", os.W_OK), "no /dev/full")
    def test_full_disk_fails_the_request(self):
        with self.assertRaises(RuntimeError) as caught:
            self.run_query("{fn vellamar_write_csv(/dev/full)}SELECT * FROM demo")
        self.assertIn("write /dev/full: No space left on device", str(caught.exception))


class ProcedurePieces(GatewayTestCase):
    def setUp(self):
        self.con = Connection(self.lib, self.gateway.params())

    def tearDown(self):
        self.assertIsNone(self.con.close())

    def send(self, text):
        rows = self.con.query(text.decode())
        self.assertEqual(self.con.fetch_all(rows), [])
        self.assertIsNone(self.con.close_rows(rows))
        return procedures(self.gateway)[-1]

    def test_long_text_is_joined_whole(self):
        text = long_procedure(2 * 1024 * 1024)
        got = self.send(text)
        self.assertEqual(int(got["bytes"]), len(text))
        self.assertEqual(got["sha256"], hashlib.sha256(text).hexdigest())
        self.assertEqual(got["closed"], "0")
        # The first piece ends after the whole character; the MultiTSR header is the long form.
        self.assertEqual(got["pieces"], "1:-8O:NY:%d,2:-8-:--:%d,3:L8-:--:%d"
                         % (PIECE + 1, PIECE, len(text) - 2 * PIECE - 1))

    def test_text_under_the_piece_limit_goes_whole(self):
        text = long_procedure(999500)
        got = self.send(text)
        self.assertEqual(got["sha256"], hashlib.sha256(text).hexdigest())
        self.assertEqual(got["pieces"], "1:L8O:NY:999500")

    def test_short_text_uses_the_short_header(self):
        text = b"REPLACE PROCEDURE small() BEGIN END"
        got = self.send(text)
        self.assertEqual(got["pieces"], "1:L4O:NY:%d" % len(text))


def procedure_naming(name, piece, pieces=3, hexname=False):
    """A procedure text of `pieces` pieces whose piece number `piece` (from 1) asks for the file."""
    ask = "/*elicit %s=%s*/" % ("filehex", name.encode().hex()) if hexname else "/*elicit file=%s*/" % name
    head = "CREATE PROCEDURE up() BEGIN "
    tail = " END"
    size = (pieces - 1) * PIECE + 1000
    at = (piece - 1) * PIECE + 100
    text = head + "x" * (at - len(head)) + ask
    return (text + "y" * (size - len(text) - len(tail)) + tail).encode()


class ProcedureUploads(WithFiles):
    """A piece of procedure text that names a client file gets it before the piece is answered."""

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def select(self, sql):
        rows = self.con.query(sql)
        out = self.con.fetch_all(rows)
        self.assertIsNone(self.con.close_rows(rows))
        return out

    def create(self, text):
        self.assertEqual(self.select(text.decode()), [])

    def test_the_file_a_piece_names_is_stored_with_the_procedure(self):
        data = os.urandom(200000)
        with open(self.path("body.bin"), "wb") as f:
            f.write(data)
        # Between the first pieces, between later ones, with the last one, and in a text of one piece.
        for piece, pieces in [(1, 3), (2, 3), (3, 3), (1, 1)]:
            with self.subTest(piece=piece, pieces=pieces):
                text = procedure_naming(self.path("body.bin"), piece, pieces)
                self.create(text)
                got = procedures(self.gateway)[-1]
                self.assertEqual((int(got["bytes"]), got["sha256"]), (len(text), hashlib.sha256(text).hexdigest()))
                self.assertEqual(len(got["pieces"].split(",")), pieces)
                self.assertEqual(got["files"], data.hex())
        self.assertEqual(self.select("SELECT 1"), [[1]])

    def test_a_file_that_cannot_be_sent_fails_its_piece_with_the_file_failure(self):
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("directory"))
        with open(self.path("secret.txt"), "wb") as f:
            f.write(b"not for the server")
        cases = [
            (self.path("missing.txt"), False, "No such file or directory"),
            (self.path("fifo"), False, "The file is not a regular file"),
            (self.path("directory"), False, "The file is not a regular file"),
            (self.path("secret.txt"), True, "The file name does not appear in the text of the request"),
        ]
        for name, hexname, cause in cases:
            with self.subTest(name=name):
                # Asked for with the last piece: the text has arrived whole when the piece fails.
                text = procedure_naming(name, 3, 3, hexname)
                with self.assertRaises(RuntimeError) as caught:
                    self.con.query(text.decode())
                message = str(caught.exception)
                self.assertIn("[Error 3580]", message)
                self.assertIn("File %s was requested by the Vellamar Database and could not be opened" % name, message)
                self.assertIn(cause, message)
                got = procedures(self.gateway)[-1]
                self.assertEqual((int(got["bytes"]), got["sha256"]), (len(text), hashlib.sha256(text).hexdigest()))
                self.assertEqual(got["files"], "-")
        # Asked for with the first piece: its failure ends the request before the other pieces.
        before = len(procedures(self.gateway))
        with self.assertRaises(RuntimeError) as caught:
            self.con.query(procedure_naming(self.path("missing.txt"), 1, 3).decode())
        self.assertIn("could not be opened", str(caught.exception))
        self.assertEqual(len(procedures(self.gateway)), before)
        self.assertEqual(self.select("SELECT 1"), [[1]])


if __name__ == "__main__":
    unittest.main()
