"""What docs/c-interface.md promises a binding author, tried through ctypes against the emulator:
each test quotes the reference's words it checks, so that the text and the behaviour stay one."""
import ctypes
import os
import re
import struct
import tempfile
import unittest

import vellamar_host as host
from batch_host import BatchConnection
from bind_host import BindGateway, Raw, Typed, encode_rows, long_value
from request_host import GatewayTestCase
from vellamar_host import Slot

SOURCE = os.environ.get("VELLAMAR_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def reference():
    with open(os.path.join(SOURCE, "docs", "c-interface.md"), encoding="utf-8") as f:
        return re.sub(r"\s+", " ", f.read())


class ReferenceTest(GatewayTestCase):
    gateway_class = BindGateway
    GATEWAY_ARGS = ("--sip",)

    def says(self, *phrases):
        """The reference holds each phrase (white space as one blank)."""
        text = reference()
        for phrase in phrases:
            self.assertIn(re.sub(r"\s+", " ", phrase), text)

    def connect(self, **params):
        con = BatchConnection(self.lib, self.gateway.params(**params))
        self.addCleanup(lambda: con.handle and con.close())
        return con

    def failure(self, fn):
        try:
            fn()
        except RuntimeError as e:
            return str(e)
        self.fail("the call succeeded")

    def metadata(self, rows):
        err, count, kind, name = Slot(), ctypes.c_uint64(), ctypes.c_uint16(), Slot()
        size, buf = ctypes.c_int32(), ctypes.c_void_p()
        self.lib.libResultMetaData(0, rows, err.ref, ctypes.byref(count), ctypes.byref(kind), name.ref,
                                   ctypes.byref(size), ctypes.byref(buf))
        self.assertIsNone(err.take(self.lib))
        return count.value, kind.value, name.take(self.lib), columns(host.take_bytes(self.lib, buf.value, size.value))


def columns(buf):
    """The columns of a metadata buffer: (name, type name, letter, length, precision, scale, nullable)."""
    out, i = [], 0

    def value():
        nonlocal i
        tag = chr(buf[i])
        i += 1
        if tag == "S":
            n = struct.unpack(">q", buf[i:i + 8])[0]
            i += 8 + n
            return buf[i - n:i].decode()
        if tag == "L":
            i += 8
            return struct.unpack(">q", buf[i - 8:i])[0]
        if tag == "N":
            return None
        return tag

    while chr(buf[i]) != "Z":
        out.append(tuple(value() for _ in range(7)))
    return out


class ErrorTexts(ReferenceTest):
    def test_stack_lines_end_at_the_export_the_host_called(self):
        self.says("they end with the exported function the host called",
                  "the host's frames (its interpreter, its foreign-function layer) are not shown")
        con = self.connect()
        cases = [
            ("libCreateRows", lambda: con.select("SELECT * FROM nosuch")),
            ("libCreateConnection", lambda: BatchConnection(self.lib, b'{"logmech":"NONE"}')),
            ("jslibCreateRows", lambda: self.js_create_rows(con, "SELECT * FROM nosuch")),
        ]
        for export, fn in cases:
            with self.subTest(export=export):
                text = self.failure(fn)
                runs = re.findall(r"(?:\n at [^\n]*)+", text)
                self.assertTrue(runs, text)
                for run in runs:
                    self.assertTrue(run.split("\n")[-1].startswith(f" at {export} "), text)
                for foreign in ("ffi_call", "_Py", "PyObject", "python", "libc.so", "start_thread"):
                    self.assertNotIn(foreign, text)

    def js_create_rows(self, con, sql):
        err, rows = Slot(), ctypes.c_uint64(0)
        self.lib.jslibCreateRows(0, con.handle, sql.encode(), 1, ctypes.create_string_buffer(b"Z", 1), err.ref,
                                 ctypes.byref(rows))
        text = err.take(self.lib)
        if text:
            raise RuntimeError(text)

    def test_a_connection_made_unusable(self):
        self.says("carries the line `driver: bad connection`: a line of its own that the error text *contains*",
                  "`libCloseConnection` of it answers `sql: connection is already closed` as well and still "
                  "releases the handle: a second close gives `N is not a valid connection pool handle`")
        con = self.connect(request_timeout="1")
        self.gateway.proc.stdin.write("fault noreply kinds=5,7\n")
        self.gateway.proc.stdin.flush()
        self.assertEqual(self.gateway.proc.stdout.readline().strip(), "ok")
        try:
            lines = self.failure(lambda: con.select("SELECT * FROM demo")).split("\n")
        finally:
            self.gateway.proc.stdin.write("fault none\n")
            self.gateway.proc.stdin.flush()
            self.assertEqual(self.gateway.proc.stdout.readline().strip(), "ok")
        self.assertIn("driver: bad connection", lines)
        # A line of its own, with the request time-out's causes after it.
        self.assertIn("[Error 531]", "\n".join(lines[lines.index("driver: bad connection"):]))
        self.assertEqual(self.failure(lambda: con.select("SELECT 1")), "sql: connection is already closed")
        status = ctypes.c_int32(7)
        self.lib.libPingConnection(0, con.handle, ctypes.byref(status))
        self.assertEqual(status.value, 0)
        self.assertEqual(con.close(), "sql: connection is already closed")
        self.assertEqual(con.close(), f"{con.handle} is not a valid connection pool handle")
        con.handle = 0


class BindBuffers(ReferenceTest):
    def test_the_smallest_buffer_and_one_tag_per_batch_column(self):
        self.says("The smallest bind buffer is that single byte `Z` with the byte count 1",
                  "A null (`N`) may stand in any row and takes the column's type",
                  "`Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 type INTEGER (496)`")
        con = self.connect()
        self.assertIn("Bind row 1 column 1 at byte offset 0: bind values end without the final Z",
                      self.failure(lambda: con.execute("SELECT 1", raw=b"")))
        self.assertEqual(con.fetch_all(con.execute("SELECT 1", raw=b"Z")), [[1]])
        con.run("CREATE TABLE tags (k BIGINT)")
        sql = "INSERT INTO tags VALUES (?)"
        err = self.failure(lambda: con.run_rows(sql, [[1], [Raw(long_value(2))]]))
        self.assertIn("[Error 502] Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 type "
                      "INTEGER (496)", err.split("\n")[0])
        self.assertEqual(con.select("SELECT COUNT(*) FROM tags"), [[0]])
        # One tag for the column, widened to the largest value; nulls anywhere.
        con.run_rows(sql, [[None], [Raw(long_value(1))], [Raw(long_value(2**40))], [None]])
        self.assertEqual(con.select("SELECT k FROM tags ORDER BY k"), [[None], [None], [1], [2**40]])

    def test_typed_texts_the_driver_checks(self):
        self.says("The driver reads no date or time text beyond its length; the database judges the rest.",
                  "`SELECT ?` bound with `U` `hello` returns `hello`, and only a column of the type refuses it",
                  "with statement information, the length: 8 or 10 to 15 bytes")
        con = self.connect()
        self.assertIn("Parameter 1 SQL data type TIME 760 invalid length 5",
                      self.failure(lambda: con.select("SELECT ?", [Typed("V", "hello")])))
        self.assertIn("Parameter 1 is an invalid value", self.failure(lambda: con.select("SELECT ?", [Typed("M", "1.2.3")])))
        self.assertIn("[Vellamar Database]", self.failure(lambda: con.select("SELECT ?", [Typed("U", "hello")])).split("\n")[0])
        # Without statement information the texts travel as VARCHAR, unchecked, until a column
        # of their type meets them.
        plain = self.connect(sip_support="false")
        for tag in "UVWXY":
            self.assertEqual(plain.select("SELECT ?", [Typed(tag, "hello")]), [["hello"]])
        plain.run("CREATE TABLE days (d DATE)")
        self.assertIn("[Vellamar Database]",
                      self.failure(lambda: plain.run("INSERT INTO days VALUES (?)", [Typed("U", "hello")])).split("\n")[0])


class Metadata(ReferenceTest):
    def test_precision_scale_and_nullability_come_with_statement_information(self):
        self.says("every column reads `N` `N` and `F`, nullable or not")
        con = self.connect()
        con.run("CREATE TABLE md (amount DECIMAL(10,2) NOT NULL, note VARCHAR(5))")
        cases = [
            ({}, [("amount", "DECIMAL", "m", 8, 10, 2, "F"), ("note", "VARCHAR", "s", 5, None, None, "T")]),
            ({"sip_support": "false"}, [("amount", "DECIMAL", "m", 8, None, None, "F"),
                                        ("note", "VARCHAR", "s", 5, None, None, "F")]),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                c = self.connect(**params)
                rows = c.execute("SELECT amount, note FROM md")
                self.assertEqual(self.metadata(rows)[3], want)
                c.close_rows(rows)


class CsvFiles(ReferenceTest):
    def test_written_and_read_forms(self):
        self.says("| NULL | nothing: an empty field (`2,,`) |", "| the empty text | two quote characters: `\"\"` |",
                  "`1e-01`", "`.00`", "the argument is the path as it stands, unquoted")
        con = self.connect()
        con.run("CREATE TABLE c (k INTEGER, t VARCHAR(20), f FLOAT, m DECIMAL(6,2), d DATE)")
        con.run_rows("INSERT INTO c VALUES (?, ?, ?, ?, ?)",
                     [[1, "", 0.1, Typed("M", "0"), Typed("U", "2024-01-31")], [2, None, None, None, None],
                      [3, 'a,"b"', 100.0, Typed("M", "-1.5"), None]])
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out.csv")
            self.assertEqual(con.select("{fn vellamar_write_csv(%s)}SELECT * FROM c ORDER BY k" % out), [])
            with open(out, newline="") as f:
                written = f.read()
            self.assertEqual(written, 'k,t,f,m,d\n1,"",1e-01,.00,2024-01-31\n2,,,,\n3,"a,""b""",1e+02,-1.50,\n')
            # Quoted, the path names another file.
            self.assertIn("[Error 548]", self.failure(lambda: con.select("{fn vellamar_write_csv('%s')}SELECT 1" % out)))
            con.run("CREATE TABLE back (k VARCHAR(5), t VARCHAR(20), f VARCHAR(20), m VARCHAR(20), d VARCHAR(20))")
            con.run("{fn vellamar_read_csv(%s)}INSERT INTO back VALUES (?, ?, ?, ?, ?)" % out)
            self.assertEqual(con.select("SELECT * FROM back ORDER BY k"),
                             [["1", "", "1e-01", ".00", "2024-01-31"], ["2", None, None, None, None],
                              ["3", 'a,"b"', "1e+02", "-1.50", None]])
            con.run("CREATE TABLE raw (b VARBYTE(4))")
            con.run("INSERT INTO raw VALUES (?)", [b"\x01"])
            self.assertIn("[Error 546] Cannot export result set to file",
                          self.failure(lambda: con.select("{fn vellamar_write_csv(%s/b.csv)}SELECT b FROM raw" % folder)))


class SavedErrors(ReferenceTest):
    def test_entries_are_whole_texts_kept_under_the_native_text(self):
        self.says("split the value before every line that begins with `[Version `",
                  "the next batch or bulk load of the same text replaces the entries, by none when it succeeds")
        con = self.connect()
        con.run("CREATE TABLE saved (k INTEGER NOT NULL)")
        sql = "INSERT INTO saved VALUES (?)"
        err = self.failure(lambda: con.run_rows("{fn vellamar_values_on}" + sql, [[1], [None], [3]]))
        self.assertIn("[Error 528]", err.split("\n")[0])
        value = con.select("{fn vellamar_nativesql}{fn vellamar_get_errors}" + sql)[0][0]
        entries = re.split(r"\n(?=\[Version )", value)
        self.assertGreaterEqual(len(entries), 1, value)
        for entry in entries:
            self.assertTrue(entry.startswith("[Version "), entry)
            self.assertTrue(entry.split("\n")[1].startswith(" at "), entry)
        con.run_rows(sql, [[4], [5]])
        self.assertEqual(con.select("{fn vellamar_nativesql}{fn vellamar_get_errors}" + sql), [[""]])


class LogBits(ReferenceTest):
    def test_ulog_writes_the_exported_layers_lines_and_the_rows_look_up(self):
        self.says("Bit 1 also writes the driver's two TRACE lines of a request's look-up of its rows object",
                  "Every other line of the driver follows the connection parameter `log`")
        con = self.connect()

        def run():
            err, rows = Slot(), ctypes.c_uint64(0)
            self.lib.libCreateRows(1, con.handle, b"SELECT * FROM demo", 1, ctypes.create_string_buffer(b"Z", 1),
                                   err.ref, ctypes.byref(rows))
            self.assertIsNone(err.take(self.lib))
            self.lib.libCloseRows(1, rows.value, err.ref)
            self.assertIsNone(err.take(self.lib))

        lines = host.capture_fd1(run).splitlines()
        driver = [re.search(r" DRVSQL-TRACE \S+ (.*)$", line).group(1) for line in lines if " DRVSQL-" in line]
        self.assertEqual(len(driver), 2, lines)
        handle = driver[0].rsplit("=", 1)[1]
        self.assertEqual(driver, [f"> enter VellamarRowsFromHandle uRowsHandle={handle}",
                                  f"< leave VellamarRowsFromHandle uRowsHandle={handle}"])
        self.assertTrue(all(" BINDSIDE-" in line or " DRVSQL-" in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
