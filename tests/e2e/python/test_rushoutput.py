"""Bulk export over export sessions through the by-value family against the emulator's tables: the
rows of the ordinary SELECT in block order, the rounds of block requests, the end without spool,
several statements, closing, refusals, and export to CSV files."""
import csv
import ctypes
import io
import itertools
import os
import struct
import tempfile
import time
import unittest

import vellamar_host as host
from batch_host import SIX, BatchConnection, first_line, six_row
from bind_host import BindGateway, Typed
from request_host import GatewayTestCase, decode_row
from vellamar_host import Slot

ROWS = 50000
BLOCK = 1000
REQUIRE = "{fn vellamar_require_rushoutput}"
# Texts that need quotes in one dialect or another, NULLs, signs and number forms.
AWKWARD = [
    [k, v, f, None if d is None else Typed("U", d), None if m is None else Typed("M", m)]
    for k, (v, f, d, m) in enumerate([
        ('say "hi"', -1.5, "2024-02-29", "-12.50"),
        ("a,b;c|d", 1e300, "1999-12-31", "-0.05"),
        ("line\nbreak", -2.5e-7, None, "0.00"),
        ("carriage\rreturn", 0.1, "2000-01-01", None),
        ("", 100.0, "2024-01-01", "9999999999.99"),
        (None, None, None, None),
        ("it's ~that~", 0.0, "2038-01-19", "-9999999999.99"),
        ("\"", 123456789.0, "1970-01-01", "1.00"),
    ] * 400)
]
TRY = "{fn vellamar_try_rushoutput}"
FAKE = "{fn vellamar_fake_result_sets}"


def logged_on(gateway, **extra):
    return gateway.params(logmech="VX2", user="guest", password="please", **extra)


def open_sockets(gateway):
    s = gateway.stats()
    return int(s["accepted"]) - int(s["closed"])


def sockets_come_down(gateway, want, timeout=5.0):
    """Sockets open at the emulator, once they have come down to `want` (or the time is up)."""
    end = time.monotonic() + timeout
    while True:
        n = open_sockets(gateway)
        if n <= want or time.monotonic() > end:
            return n
        time.sleep(0.05)


class ExportConnection(BatchConnection):
    def buffer(self, call, rows, *slots):
        """The buffer that `call` (libFetchRow, libResultMetaData) gives for `rows`, or None."""
        err = Slot()
        size = ctypes.c_int32(0)
        buf = ctypes.c_void_p()
        call(0, rows, err.ref, *slots, ctypes.byref(size), ctypes.byref(buf))
        text = err.take(self.lib)
        if text:
            raise RuntimeError(text)
        return host.take_bytes(self.lib, buf.value, size.value)

    def fetch_some(self, rows, n):
        out = []
        for _ in range(n):
            row = self.buffer(self.lib.libFetchRow, rows)
            if row is None:
                break
            out.append(decode_row(row))
        return out

    def result_sets(self, rows):
        """Every result set of `rows` from the current one on: its column names and rows."""
        sets = []
        while True:
            metadata = self.buffer(self.lib.libResultMetaData, rows, None, None, None)
            sets.append((column_names(metadata), self.fetch_all(rows)))
            if not self.next_result(rows):
                return sets


def column_names(metadata):
    """The column names of a metadata buffer: each column's first text."""
    names, i, first = [], 0, True
    while metadata[i:i + 1] != b"Z":
        tag = metadata[i:i + 1]
        i += 1
        if tag == b"S":
            n = struct.unpack(">q", metadata[i:i + 8])[0]
            if first:
                names.append(metadata[i + 8:i + 8 + n].decode())
                first = False
            i += 8 + n
        elif tag == b"L":
            i += 8
        elif tag in (b"T", b"F"):
            first = True
    return names


def read(path):
    with open(path, "rb") as f:
        return f.read()


def csv_records(data):
    """The records of a CSV file in the default dialect, each a list of texts."""
    return list(csv.reader(io.StringIO(data.decode(), newline="")))


class ExportTest(GatewayTestCase):
    gateway_class = BindGateway
    GATEWAY_ARGS = ("--sip", "--export-block-rows", str(BLOCK))
    ROWS = ROWS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        con = BatchConnection(cls.lib, logged_on(cls.gateway))
        try:
            con.run(f"CREATE TABLE big ({SIX})")
            for start in range(0, cls.ROWS, 10000):
                con.run_rows("INSERT INTO big VALUES (?, ?, ?, ?, ?, ?)",
                             [six_row(k) for k in range(start, min(cls.ROWS, start + 10000))])
            con.run("CREATE TABLE seven (i INTEGER, v VARCHAR(10))")
            con.run_rows("INSERT INTO seven VALUES (?, ?)", [[k, f"s{k}"] for k in range(6500)])
            con.run("CREATE TABLE vacant (i INTEGER)")
            con.run("CREATE TABLE docs (i INTEGER, c CLOB)")
            con.run_rows("INSERT INTO docs VALUES (?, ?)", [[1, "one"], [2, "two"]])
            con.run("CREATE TABLE blobs (i INTEGER, b VARBYTE(10))")
            con.run("CREATE TABLE awkward (i INTEGER, v VARCHAR(30), f FLOAT, d DATE, m DECIMAL(12,2))")
            con.run_rows("INSERT INTO awkward VALUES (?, ?, ?, ?, ?)", AWKWARD)
        finally:
            con.close()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    def setUp(self):
        self.con = None

    def tearDown(self):
        if self.con:
            self.assertIsNone(self.con.close())

    def connect(self, **extra):
        self.con = ExportConnection(self.lib, logged_on(self.gateway, **extra))
        return self.con

    def exports_since(self, before):
        return self.gateway.listing("exports")[before:]

    def texts_since(self, before):
        return [r["text"] for r in self.gateway.listing("requests")[before:]]


class WithSpool(ExportTest):
    def test_rows_equal_the_ordinary_select_in_block_order(self):
        for sessions in (1, 2, 4):
            with self.subTest(sessions=sessions):
                con = self.connect(sessions=str(sessions))
                plain = con.select("SELECT * FROM big ORDER BY i")
                before = len(self.gateway.listing("exports"))
                got = con.select(REQUIRE + "SELECT * FROM big ORDER BY i")
                self.assertEqual(len(got), ROWS)
                self.assertEqual(got, plain)
                blocks = self.exports_since(before)
                self.assertEqual(sorted(int(b["block"]) for b in blocks), list(range(1, ROWS // BLOCK + 1)))
                self.assertTrue(all(b["bytes"] == "8" and b["statement"] == "1" for b in blocks))
                self.assertEqual(len({b["connection"] for b in blocks}), sessions)
                self.assertIsNone(con.close())
                self.con = None

    def test_three_sessions_and_seven_blocks_take_blocks_round_robin(self):
        con = self.connect(sessions="3")
        before = len(self.gateway.listing("exports"))
        got = con.select(REQUIRE + "SELECT i, v FROM seven ORDER BY i")
        self.assertEqual(got, [[k, f"s{k}"] for k in range(6500)])
        by_block = {int(b["block"]): b["connection"] for b in self.exports_since(before)}
        self.assertEqual(sorted(by_block), list(range(1, 8)))
        sessions = [by_block[1], by_block[2], by_block[3]]
        self.assertEqual(len(set(sessions)), 3)
        # Block b goes to session (b - 1) mod 3 of every round.
        self.assertEqual([by_block[b] for b in range(1, 8)], [sessions[(b - 1) % 3] for b in range(1, 8)])

    def test_trace_and_debug_follow_the_job(self):
        con = self.connect(sessions="2", log="3")
        out = host.capture_fd1(lambda: con.select(REQUIRE + "SELECT i, v FROM seven ORDER BY i"), errors="replace")
        expected = [
            "m_mapRequestToManager=map[]",
            "m_mapRequestToManager[SELECT i, v FROM seven ORDER BY i]=<nil>",
            "> enter RushOutputManager.prepareInsert sQuery=",
            "< leave RushOutputManager.prepareInsert sQuery={fn vellamar_rpo(S)}{fn vellamar_fake_result_sets_off}SELECT i, v "
            "FROM seven ORDER BY i 20.0.13 con=",
            "> enter RushOutputManager.isVellamarTypeSupported len(m_aColumnMetadata)=2 m_atColumnScanTypes=[",
            "> enter RushOutputManager.connectRushOutput m_bConnected=false m_controlSession=<nil> m_rushoutputCon=[]",
            "m_mapRequestToManager[SELECT i, v FROM seven ORDER BY i]=roqManager=0x",
            "< leave RushOutputManager.connectRushOutput m_bConnected=true m_controlSession=20.0.13 con=",
            "> enter RushOutputManager.closeRushOutput m_bConnected=true m_controlSession=20.0.13 con=",
            "< leave RushOutputManager.closeRushOutput m_bConnected=false ",
            "found rows.m_rushoutputManager=roqManager=0x",
            "delete from rows.m_stmt.m_con.m_mapRequestToManager key=",
            "delete rows.m_rushoutputManager=roqManager=0x",
        ]
        missing = [line for line in expected if line not in out]
        self.assertEqual(missing, [], "\n".join(l for l in out.splitlines() if "RushOutputManager." in l)[-6000:])

    def test_no_blocks_send_no_block_request(self):
        con = self.connect(sessions="4")
        before = len(self.gateway.listing("exports"))
        self.assertEqual(con.select(REQUIRE + "SELECT i FROM vacant"), [])
        self.assertEqual(self.exports_since(before), [])

    def test_two_statements_in_one_request(self):
        con = self.connect(sessions="2")
        rows = con.execute(REQUIRE + "SELECT i, v FROM seven WHERE i < 2500 ORDER BY i; SELECT i FROM big WHERE i < 1500 ORDER BY i")
        first = con.fetch_all(rows)
        self.assertTrue(con.next_result(rows))
        second = con.fetch_all(rows)
        self.assertFalse(con.next_result(rows))
        self.assertIsNone(con.close_rows(rows))
        self.assertEqual(first, [[k, f"s{k}"] for k in range(2500)])
        self.assertEqual(second, [[k] for k in range(1500)])

    def test_fake_result_sets_come_before_each_statements_rows(self):
        sql = "SELECT i, v FROM seven WHERE i < 2500 ORDER BY i; SELECT i FROM big WHERE i < 1500 ORDER BY i"
        con = self.connect(sessions="2")

        def result_sets(prefix):
            rows = con.execute("{fn vellamar_fake_result_sets}" + prefix + sql)
            try:
                return con.result_sets(rows)
            finally:
                self.assertIsNone(con.close_rows(rows))

        plain = result_sets("")
        got = result_sets(REQUIRE)
        # Each statement's fake result set, then its rows, as from the ordinary query.
        self.assertEqual([names for names, _ in got], [names for names, _ in plain])
        self.assertEqual(len(got), 4)
        self.assertEqual(got[1::2], plain[1::2])
        self.assertEqual(got[3][1], [[k] for k in range(1500)])
        for (_, [fake]), (_, [ordinary]), blocks in zip(got[0::2], plain[0::2], (3, 2)):
            # The fake row is the control session's: its request number is that session's, and its
            # activity count the statement's number of blocks.
            self.assertEqual(fake[:1] + fake[2:4] + fake[5:], ordinary[:1] + ordinary[2:4] + ordinary[5:])
            self.assertEqual(fake[4], blocks)

    def test_leaving_a_statement_early_goes_on_with_the_next(self):
        con = self.connect(sessions="2")
        rows = con.execute(REQUIRE + "SELECT i FROM big ORDER BY i; SELECT i, v FROM seven WHERE i < 3 ORDER BY i")
        self.assertTrue(con.next_result(rows))
        self.assertEqual(con.fetch_all(rows), [[0, "s0"], [1, "s1"], [2, "s2"]])
        self.assertIsNone(con.close_rows(rows))

    def test_close_ends_the_export_and_logs_off_every_session(self):
        con = self.connect(sessions="4")
        base = open_sockets(self.gateway)
        before = len(self.gateway.listing("requests"))
        rows = con.execute(REQUIRE + "SELECT i FROM big ORDER BY i")
        self.assertEqual(con.fetch_some(rows, 3), [[0], [1], [2]])
        self.assertEqual(open_sockets(self.gateway), base + 5)  # the control and four export sessions
        # Blocks are requested ahead of the reading: closing now still ends every session cleanly.
        self.assertIsNone(con.close_rows(rows))
        self.assertEqual(self.texts_since(before)[-1], "END RUSHOUTPUT")
        self.assertLessEqual(sockets_come_down(self.gateway, base), base)

    def test_closing_the_connection_ends_an_open_export(self):
        con = self.connect(sessions="2")
        base = open_sockets(self.gateway)
        before = len(self.gateway.listing("requests"))
        con.execute(REQUIRE + "SELECT i FROM big ORDER BY i")
        self.assertIsNone(con.close())
        self.con = None
        self.assertIn("END RUSHOUTPUT", self.texts_since(before))
        # The application session and the job's three sessions are all gone.
        self.assertLessEqual(sockets_come_down(self.gateway, base - 1), base - 1)

    def test_two_requests_with_the_same_text_share_one_job(self):
        con = self.connect(sessions="2")
        base = open_sockets(self.gateway)
        sql = REQUIRE + "SELECT i, v FROM seven ORDER BY i"
        first = con.execute(sql)
        second = con.execute(sql)
        self.assertEqual(open_sockets(self.gateway), base + 3)  # one job: its control and two export sessions
        # Closing one result leaves the job to the other.
        self.assertIsNone(con.close_rows(first))
        self.assertEqual(con.fetch_all(second), [[k, f"s{k}"] for k in range(6500)])
        self.assertIsNone(con.close_rows(second))
        self.assertLessEqual(sockets_come_down(self.gateway, base), base)

    def test_control_session_takes_the_current_database(self):
        con = self.connect(sessions="1")
        con.run("DATABASE \"odd\"\"name\"")
        before = len(self.gateway.listing("requests"))
        self.assertEqual(con.select(REQUIRE + "SELECT i FROM seven WHERE i < 3 ORDER BY i"), [[0], [1], [2]])
        texts = self.texts_since(before)
        self.assertIn("HELP SESSION", texts)
        self.assertIn('DATABASE "odd""name"', texts)
        self.assertLess(texts.index('DATABASE "odd""name"'), texts.index("BEGIN RUSHOUTPUT"))

    def test_refusals(self):
        cases = [
            (REQUIRE + "INSERT INTO vacant VALUES (1)", "[Error 532] Cannot RushOutput because statement is not a SELECT"),
            (REQUIRE + "SELECT i, c FROM docs", "[Error 533] Cannot RushOutput because a data type of CLOB (416) in column 2"),
            (TRY + "{fn vellamar_write_csv(%s)}SELECT i, b FROM blobs" % os.path.join(self.tmp.name, "never.csv"),
             "[Error 533] Cannot RushOutput because a data type of VARBYTE (688) in column 2 of the selected table . is not "
             "supported when exporting to a csv file"),
        ]
        con = self.connect()
        for sql, want in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(RuntimeError) as caught:
                    con.select(sql)
                self.assertIn(want, first_line(str(caught.exception)))

    def test_try_falls_back_with_its_warning(self):
        cases = [
            ("SELECT i, c FROM docs ORDER BY i", [[1, "one"], [2, "two"]],
             "[Warning 535] Cannot RushOutput because a data type of CLOB (416) in column 2"),
            ("INSERT INTO vacant VALUES (7)", [], "[Warning 534] Cannot RushOutput because statement is not a SELECT"),
        ]
        con = self.connect()
        # A request that asks for both runs in TRY mode.
        for (sql, rows, want), mode in itertools.product(cases, (TRY, TRY + REQUIRE, REQUIRE + TRY)):
            with self.subTest(sql=sql, mode=mode):
                before = len(self.gateway.listing("exports"))
                self.assertEqual(con.select(mode + sql), rows)
                self.assertEqual(self.exports_since(before), [])
                warnings = con.select("{fn vellamar_nativesql}{fn vellamar_get_warnings}" + sql)[0][0]
                self.assertIn(want, warnings)

    def test_csv_files_equal_the_ordinary_export(self):
        # With fake result sets on, each statement's fake result set has a file of its own before
        # its rows' file, numbered among them, as the ordinary export writes it.
        cases = [("", ["", "_1"]), (FAKE, ["", "_1", "_2", "_3"])]
        sql = "SELECT * FROM big WHERE i < 7777 ORDER BY i; SELECT i, v FROM seven ORDER BY i"
        for fake, suffixes in cases:
            with self.subTest(fake=fake):
                con = self.connect(sessions="3")
                folder = tempfile.mkdtemp(dir=self.tmp.name)
                path = lambda name, suffix: os.path.join(folder, name + suffix + ".csv")
                con.select(fake + "{fn vellamar_write_csv(%s)}" % path("plain", "") + sql)
                before = len(self.gateway.listing("exports"))
                got = con.select(fake + REQUIRE + "{fn vellamar_write_csv(%s)}" % path("out", "") + sql)
                self.assertEqual(got, [])
                self.assertEqual(sorted(os.listdir(folder)), sorted(n + s + ".csv" for n in ("out", "plain") for s in suffixes))
                fakes = suffixes[0::2] if fake else []
                rows_files = suffixes[1::2] if fake else suffixes
                for suffix in rows_files:
                    self.assertEqual(read(path("out", suffix)), read(path("plain", suffix)), suffix)
                for suffix, blocks in zip(fakes, (8, 7)):
                    out, plain = read(path("out", suffix)), read(path("plain", suffix))
                    # The same header, and the same row but for the two values the control session
                    # gives: its request number, and the statement's number of blocks.
                    self.assertEqual(out.split(b"\n")[0], plain.split(b"\n")[0])
                    [names, out_row], [_, plain_row] = csv_records(out), csv_records(plain)
                    self.assertEqual(len(names), 9)
                    self.assertEqual(out_row[:1] + out_row[2:4] + out_row[5:], plain_row[:1] + plain_row[2:4] + plain_row[5:])
                    self.assertEqual(out_row[4], str(blocks))
                # Each statement is exported once.
                blocks = [(b["statement"], b["block"]) for b in self.exports_since(before)]
                self.assertEqual(sorted(blocks), sorted([("1", str(b)) for b in range(1, 9)] + [("2", str(b)) for b in range(1, 8)]))
                self.assertIsNone(con.close())
                self.con = None

    def test_csv_files_of_awkward_values_equal_the_ordinary_export(self):
        dialects = ["", "{fn vellamar_field_sep(';')}{fn vellamar_field_quote('~')}", "{fn vellamar_field_sep('.')}"]
        for dialect in dialects:
            with self.subTest(dialect=dialect):
                con = self.connect(sessions="2")
                folder = tempfile.mkdtemp(dir=self.tmp.name)
                sql = "SELECT * FROM awkward ORDER BY i"
                con.select(dialect + "{fn vellamar_write_csv(%s)}" % os.path.join(folder, "plain.csv") + sql)
                con.select(dialect + REQUIRE + "{fn vellamar_write_csv(%s)}" % os.path.join(folder, "out.csv") + sql)
                plain = read(os.path.join(folder, "plain.csv"))
                # The header, every row, and the line feed inside one text of every eight.
                self.assertEqual(plain.count(b"\n"), 1 + len(AWKWARD) * 9 // 8)
                self.assertEqual(read(os.path.join(folder, "out.csv")), plain)
                self.assertIsNone(con.close())
                self.con = None


class WithoutSpool(ExportTest):
    GATEWAY_ARGS = ExportTest.GATEWAY_ARGS + ("--export-no-spool",)
    ROWS = 20000

    def test_every_session_reads_until_it_answers_9112(self):
        con = self.connect(sessions="4")
        before = len(self.gateway.listing("exports"))
        got = con.select(REQUIRE + "SELECT * FROM big ORDER BY i")
        self.assertEqual(sorted(got), con.select("SELECT * FROM big ORDER BY i"))
        requests = self.exports_since(before)
        self.assertTrue(all(r["bytes"] == "4" for r in requests))
        handed = sorted(int(r["block"]) for r in requests if r["block"] != "0")
        self.assertEqual(handed, list(range(1, self.ROWS // BLOCK + 1)))
        ended = [r["connection"] for r in requests if r["block"] == "0"]
        # Every session was told once that its data had ended, and asked no more.
        self.assertEqual(len(ended), 4)
        self.assertEqual(len(set(ended)), 4)

    def test_csv_export_without_spool_writes_every_row_once(self):
        # (prefix, the files, the rows' file): a fake result set, when on, takes the first file.
        cases = [("", [""], ""), (FAKE, ["", "_1"], "_1")]
        for fake, suffixes, rows_file in cases:
            with self.subTest(fake=fake):
                con = self.connect(sessions="3")
                folder = tempfile.mkdtemp(dir=self.tmp.name)
                con.select(fake + "{fn vellamar_write_csv(%s)}SELECT i, v FROM seven" % os.path.join(folder, "plain.csv"))
                con.select(fake + REQUIRE + "{fn vellamar_write_csv(%s)}SELECT i, v FROM seven" % os.path.join(folder, "out.csv"))
                self.assertEqual(sorted(os.listdir(folder)), sorted(n + s + ".csv" for n in ("out", "plain") for s in suffixes))
                plain = read(os.path.join(folder, f"plain{rows_file}.csv")).split(b"\n")
                out = read(os.path.join(folder, f"out{rows_file}.csv")).split(b"\n")
                self.assertEqual(out[0], plain[0])
                self.assertEqual(sorted(out[1:]), sorted(plain[1:]))
                if fake:
                    self.assertEqual(len(csv_records(read(os.path.join(folder, "out.csv")))), 2)
                self.assertIsNone(con.close())
                self.con = None


class Workload(ExportTest):
    GATEWAY_ARGS = ExportTest.GATEWAY_ARGS + ("--workload", "Y,6", "--query-band", "=S> Job=o'clock;")
    ROWS = 0
    SQL = "SELECT i, v FROM seven ORDER BY i"

    def export(self, con, sql):
        """Exports `sql` (seven blocks); the export sessions that served it and the job's warnings."""
        before = len(self.gateway.listing("exports"))
        rows = con.execute(REQUIRE + sql)
        try:
            warnings = con.select("{fn vellamar_nativesql}{fn vellamar_get_warnings}" + sql)[0][0]
            self.assertEqual(con.fetch_all(rows), [[k, f"s{k}"] for k in range(6500)])
        finally:
            self.assertIsNone(con.close_rows(rows))
        return len({b["connection"] for b in self.exports_since(before)}), warnings

    def test_a_workload_maximum_overrides_the_amp_rule(self):
        # (requested, sessions, warning) with 4 AMPs and a workload maximum of 6
        for requested, sessions, warning in [(None, 6, ""), (3, 3, ""), (20, 6, "[Warning 569] Requested SESSIONS=20 was "
                                             "overridden by a Workload Management rule as a session count of 6 for statement "
                                             "BEGIN RUSHOUTPUT")]:
            with self.subTest(requested=requested):
                con = self.connect(**({"sessions": str(requested)} if requested else {}))
                used, warnings = self.export(con, self.SQL)
                self.assertEqual(used, sessions)
                if warning:
                    self.assertIn(warning, warnings)
                else:
                    self.assertEqual(warnings, "")
                self.assertIsNone(con.close())
                self.con = None

    def test_the_control_session_asks_in_order_before_it_begins(self):
        con = self.connect(sessions="2")
        before = len(self.gateway.listing("requests"))
        self.export(con, self.SQL)
        texts = self.texts_since(before)
        asked = ["SET QUERY_BAND='UtilityName=JDBCE;' FOR SESSION", "SET QUERY_BAND='Job=o''clock;' UPDATE FOR SESSION",
                 "CHECK WORKLOAD FOR BEGIN RUSHOUTPUT", "CHECK WORKLOAD FOR " + self.SQL, "CHECK WORKLOAD END",
                 "BEGIN RUSHOUTPUT"]
        at = [texts.index(t) for t in asked]
        self.assertEqual(at, sorted(at))
        self.assertLess(texts.index("HELP SESSION"), at[0])

    def test_an_ungoverned_request_asks_no_workload_question(self):
        con = self.connect()
        before = len(self.gateway.listing("requests"))
        used, _ = self.export(con, "{fn vellamar_govern_off}" + self.SQL)
        self.assertEqual(used, 4)
        texts = self.texts_since(before)
        self.assertFalse([t for t in texts if "WORKLOAD" in t or "QUERY_BAND" in t], texts)
        self.assertIn("BEGIN RUSHOUTPUT", texts)


class WorkloadDefault(ExportTest):
    GATEWAY_ARGS = ExportTest.GATEWAY_ARGS + ("--workload", "N,12")
    ROWS = 0

    def test_a_verdict_other_than_yes_leaves_the_amp_rule(self):
        con = self.connect(sessions="10")
        before = len(self.gateway.listing("exports"))
        rows = con.execute(REQUIRE + "SELECT i FROM seven ORDER BY i")
        warnings = con.select("{fn vellamar_nativesql}{fn vellamar_get_warnings}SELECT i FROM seven ORDER BY i")[0][0]
        self.assertEqual(len(con.fetch_all(rows)), 6500)
        self.assertIsNone(con.close_rows(rows))
        self.assertEqual(len({b["connection"] for b in self.exports_since(before)}), 4)
        self.assertIn("[Warning 511] Requested SESSIONS=10 was overridden by the Vellamar Database AMP limit as a session count "
                      "of 4 for statement SELECT i FROM seven ORDER BY i", warnings)


class FailingSession(ExportTest):
    GATEWAY_ARGS = ExportTest.GATEWAY_ARGS + ("--refuse-export-session", "3")
    ROWS = 0

    def test_a_refused_third_session_logs_off_the_others(self):
        con = self.connect(sessions="4")
        base = open_sockets(self.gateway)
        before = len(self.gateway.listing("requests"))
        with self.assertRaises(RuntimeError) as caught:
            con.select(REQUIRE + "SELECT i FROM seven")
        self.assertIn("[Error 8024] All virtual circuits are currently in use.", first_line(str(caught.exception)))
        self.assertLessEqual(sockets_come_down(self.gateway, base), base)
        self.assertNotIn("SELECT i FROM seven", self.texts_since(before)[1:])


if __name__ == "__main__":
    unittest.main()
