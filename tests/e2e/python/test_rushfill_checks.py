"""The checks a load makes before and while it opens its sessions: every refusal is an error under
REQUIRE and a warning under TRY, where the request still loads its rows as an ordinary request;
the session count; and dropping the error tables while the database reports them busy."""
import re
import time
import unittest

import vellamar_host as host
from rushfill_host import LoadTest, per_session, rushfill

# (refusal, table, INSERT, rows, REQUIRE code, TRY code, rows the table holds after the TRY request)
REFUSALS = [
    ("not an INSERT", "c_select (a INTEGER)", "SELECT a FROM c_select", None, 505, 521, 0),
    ("two statements", "c_multi (a INTEGER)", "INSERT INTO c_multi VALUES (?);INSERT INTO c_multi VALUES (?)", [[1, 2]],
     506, 522, 2),
    ("no markers", "c_plain (a INTEGER)", "INSERT INTO c_plain VALUES (5)", None, 507, 523, 1),
    ("an expression among the values", "c_expr (a INTEGER, b INTEGER)", "INSERT INTO c_expr VALUES (?, ? + 1)",
     [[1, 2], [3, 4]], 508, 524, 2),
    ("a column no USING type carries", "c_lob (a INTEGER, c CLOB)", "INSERT INTO c_lob VALUES (?, ?)", [[1, "x"], [2, "y"]],
     510, 526, 2),
    ("a number bound to a text column", "c_num (a INTEGER, v VARCHAR(10))", "INSERT INTO c_num VALUES (?, ?)",
     [[1, 5], [2, 6]], 516, 527, 2),
]


class RefusalChecks(LoadTest):
    """A refused load: an error under REQUIRE that loads nothing, then under TRY a warning and the
    rows loaded by an ordinary request."""

    def run_request(self, sql, rows, con=None):
        con = con or self.con
        try:
            if rows is None:
                con.close_rows(con.execute(sql))
            else:
                con.run_rows(sql, rows)
        except RuntimeError as e:
            return str(e)
        return None

    def check(self, table, sql, rows, require, try_code, loaded, con=None):
        con = con or self.con
        name = table.split(" ")[0]
        err = self.run_request(rushfill(sql, "require"), rows, con)
        self.assertIn(f"[Error {require}]", err or "")
        self.assertEqual(con.select(f"SELECT COUNT(*) FROM {name}"), [[0]])
        err = self.run_request(rushfill(sql, "try"), rows, con)
        self.assertIsNone(err)
        self.assertEqual(con.select(f"SELECT COUNT(*) FROM {name}"), [[loaded]])
        warnings = self.warnings(sql, con)
        self.assertTrue(any(f"[Warning {try_code}]" in w for w in warnings), warnings)


class Refusals(RefusalChecks):
    def test_each_refusal_is_an_error_under_require_and_a_warning_under_try(self):
        for what, table, sql, rows, require, try_code, loaded in REFUSALS:
            with self.subTest(what):
                self.con.run(f"CREATE TABLE {table}")
                self.check(table, sql, rows, require, try_code, loaded)

    def test_without_statement_information_a_load_is_refused(self):
        con = self.connect(sip_support="false")
        con.run("CREATE TABLE c_nosip (a INTEGER)")
        self.check("c_nosip", "INSERT INTO c_nosip VALUES (?)", [[1], [2]], 504, 520, 2, con)

    def test_trace_log_follows_the_type_choice_and_the_using_text(self):
        self.con.run("CREATE TABLE c_trace (a INTEGER, v VARCHAR(10))")
        sql = "INSERT INTO c_trace VALUES (?, ?)"
        con = self.connect(log="1")
        out = host.capture_fd1(lambda: con.run_rows(rushfill(sql, "require"), [[1, "x"], [2, "y"]]), errors="replace")
        table = re.search(r'getVellamarTypeCast m_sTableName=("[^"]*"\."c_trace")', out).group(1)
        for line in (
            f"> enter RushFillManager.getVellamarTypeCast m_sTableName={table} col=1 type=INTEGER (cookedType=496, ",
            f"< leave RushFillManager.getVellamarTypeCast m_sTableName={table} col=1 colTypeCast=INTEGER ",
            f"< leave RushFillManager.getVellamarTypeCast m_sTableName={table} col=2 colTypeCast=VARCHAR(10) ",
            f"> enter RushFillManager.getUsingInsertValues m_sTableName={table}",
            '< leave RushFillManager.getUsingInsertValues usingInsertValues=USING "F_a" (INTEGER), "F_v" (VARCHAR(10)), '
            '"RowNumber" (INTEGER) INSERT INTO ',
        ):
            self.assertIn(line, out)
        self.assertEqual(con.select("SELECT COUNT(*) FROM c_trace"), [[2]])

        # Under TRY, the choice that refuses a column shows the warning it becomes.
        out = host.capture_fd1(lambda: con.run_rows(rushfill(sql, "try"), [[3, 5]]), errors="replace")
        casts = [line for line in out.splitlines() if "RushFillManager.getVellamarTypeCast" in line]
        self.assertTrue(any(re.search(r"col=2 colTypeCast= anMaxDataParcelSize\[0\]=\d+ sWarning=Bound parameter 2 type INTEGER ", line)
                            for line in casts), casts)

    def test_both_escape_functions_mean_try(self):
        self.con.run("CREATE TABLE c_both (a INTEGER, v VARCHAR(10))")
        sql = "INSERT INTO c_both VALUES (?, ?)"
        self.con.run_rows("{fn vellamar_require_rushfill}" + rushfill(sql, "try"), [[1, 5]])
        self.assertEqual(self.con.select("SELECT COUNT(*) FROM c_both"), [[1]])


class WideRows(RefusalChecks):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--max-using-data", "64230")

    def test_a_row_wider_than_a_data_message_is_refused(self):
        table = "c_wide (a VARCHAR(32000), b VARCHAR(32000), c INTEGER)"
        self.con.run(f"CREATE TABLE {table}")
        self.check(table, "INSERT INTO c_wide VALUES (?, ?, ?)", [["a", "b", 1]], 509, 525, 1)


class SessionCounts(LoadTest):
    def test_a_requested_count_stays_within_the_amps(self):
        # (requested, sessions, warning) with the emulator's 4 AMPs
        for requested, sessions, warning in [(None, 4, None), (3, 3, None), (10, 4, 511)]:
            with self.subTest(requested=requested):
                table = f"s_{requested}"
                self.con.run(f"CREATE TABLE {table} (a INTEGER)")
                sql = f"INSERT INTO {table} VALUES (?)"
                err, messages = self.load(rushfill(sql, sessions=requested), [[k] for k in range(40)])
                self.assertIsNone(err)
                self.assertEqual(len(per_session(messages)), sessions)
                warnings = self.warnings(rushfill(sql, sessions=requested))
                if warning:
                    self.assertTrue(any(f"[Warning {warning}] Requested SESSIONS={requested} was overridden by the Vellamar "
                                        f"Database AMP limit as a session count of {sessions} for statement BEGIN LOADING "
                                        f'"vellamar"."{table}" ERRORFILES' in w for w in warnings), warnings)
                else:
                    self.assertEqual(warnings, [])


class ManyAmps(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--amps", "20")

    def test_without_a_requested_count_a_load_takes_at_most_eight_sessions(self):
        self.con.run("CREATE TABLE amps20 (a INTEGER)")
        err, messages = self.load(rushfill("INSERT INTO amps20 VALUES (?)"), [[k] for k in range(40)])
        self.assertIsNone(err)
        self.assertEqual(len(per_session(messages)), 8)


class WorkloadAnswer(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--workload", "Y,6", "--query-band", "=S> Job=o'clock;")

    def test_the_control_session_takes_the_application_session_query_band(self):
        self.con.run("CREATE TABLE w_band (a INTEGER)")
        err, _ = self.load(rushfill("INSERT INTO w_band VALUES (?)"), [[1], [2]])
        self.assertIsNone(err)
        self.assertIn("SET QUERY_BAND='Job=o''clock;' UPDATE FOR SESSION", self.gateway.requests())

    def test_a_workload_maximum_overrides_the_amp_rule(self):
        # (requested, sessions, warning) with 4 AMPs and a workload maximum of 6
        for requested, sessions, warning in [(None, 6, None), (3, 3, None), (20, 6, 569)]:
            with self.subTest(requested=requested):
                table = f"w_{requested}"
                self.con.run(f"CREATE TABLE {table} (a INTEGER)")
                sql = rushfill(f"INSERT INTO {table} VALUES (?)", sessions=requested)
                err, messages = self.load(sql, [[k] for k in range(40)])
                self.assertIsNone(err)
                self.assertEqual(len(per_session(messages)), sessions)
                warnings = self.warnings(sql)
                if warning:
                    self.assertTrue(any(f"[Warning 569] Requested SESSIONS={requested} was overridden by the Vellamar "
                                        f"Database as a session count of {sessions} for statement BEGIN LOADING" in w
                                        for w in warnings), warnings)
                else:
                    self.assertEqual(warnings, [])
        self.assertIn("CHECK WORKLOAD END", self.gateway.requests())

    def test_an_ungoverned_request_asks_no_workload_question(self):
        self.con.run("CREATE TABLE w_off (a INTEGER)")
        before = self.gateway.requests().count("CHECK WORKLOAD END")
        err, messages = self.load(rushfill("{fn vellamar_govern_off}INSERT INTO w_off VALUES (?)"), [[k] for k in range(40)])
        self.assertIsNone(err)
        self.assertEqual(len(per_session(messages)), 4)
        self.assertEqual(self.gateway.requests().count("CHECK WORKLOAD END"), before)


class WorkloadDefault(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--workload", "N,12")

    def test_a_verdict_other_than_yes_leaves_the_amp_rule(self):
        self.con.run("CREATE TABLE w_no (a INTEGER)")
        err, messages = self.load(rushfill("INSERT INTO w_no VALUES (?)"), [[k] for k in range(40)])
        self.assertIsNone(err)
        self.assertEqual(len(per_session(messages)), 4)


class NoAmps(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--amps", "0")

    def test_a_database_without_amps_fails_the_load(self):
        self.con.run("CREATE TABLE amps0 (a INTEGER)")
        err, messages = self.load(rushfill("INSERT INTO amps0 VALUES (?)"), [[1], [2]])
        self.assertIn("reported no AMPs", err or "")
        self.assertEqual(messages, [])
        self.assertEqual(self.gateway.wait_all_closed()["accepted"], str(int(self.gateway.stats()["closed"]) + 1))


class BusyErrorTable(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--drop-busy", "1")

    def test_a_busy_error_table_is_dropped_at_the_next_try(self):
        self.con.run("CREATE TABLE busy (a INTEGER)")
        start = time.monotonic()
        err, _ = self.load(rushfill("INSERT INTO busy VALUES (?)", sessions=2), [[k] for k in range(10)])
        self.assertIsNone(err)
        self.assertGreaterEqual(time.monotonic() - start, 4.5)
        drops = [t for t in self.gateway.requests() if t == 'DROP TABLE "vellamar"."busy_ERR_1"']
        # Once before the load (nothing to drop yet), twice at its end.
        self.assertEqual(len(drops), 3)
        self.assertEqual(self.con.select("SELECT COUNT(*) FROM busy"), [[10]])


class BusyPastTheDeadline(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--drop-busy", "100")

    def test_the_wait_ends_with_the_request_and_the_committed_rows_stay(self):
        con = self.connect(request_timeout="2")
        con.run("CREATE TABLE late (a INTEGER)")
        start = time.monotonic()
        err, _ = self.load(rushfill("INSERT INTO late VALUES (?)", sessions=1), [[k] for k in range(10)], con=con)
        self.assertLess(time.monotonic() - start, 4.5)
        self.assertIn("2631", err or "")
        self.assertEqual(con.select("SELECT COUNT(*) FROM late"), [[10]])


if __name__ == "__main__":
    unittest.main()
