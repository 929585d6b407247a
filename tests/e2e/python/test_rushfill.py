"""Bulk loads through RushFill sessions against the emulator: rows dealt round robin read back
identical, further passes for what did not fit, the ends of a load (commit, rollback, close),
and the rows the database refused."""
import unittest

import vellamar_host as host
from rushfill_host import SIX, LoadTest, per_session, rushfill, six_readback, six_row


class Loads(LoadTest):
    def test_one_two_and_four_sessions_load_rows_that_read_back_identical(self):
        n = 20000
        for sessions in (1, 2, 4):
            with self.subTest(sessions=sessions):
                table = f"six{sessions}"
                self.con.run(f"CREATE TABLE {table} ({SIX})")
                err, messages = self.load(rushfill(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?)", sessions=sessions),
                                          [six_row(k) for k in range(n)])
                self.assertIsNone(err)
                dealt = per_session(messages)
                self.assertEqual(len(dealt), sessions)
                self.assertEqual(sorted(r for rows in dealt for r in rows), list(range(1, n + 1)))
                self.assertEqual(self.con.select(f"SELECT * FROM {table} ORDER BY i"), [six_readback(k) for k in range(n)])

    def test_rows_are_dealt_round_robin_and_the_next_execution_goes_on_where_the_last_stopped(self):
        self.con.run("CREATE TABLE dealt (a INTEGER, b VARCHAR(10))")
        self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
        sql = rushfill("INSERT INTO dealt VALUES (?, ?)", sessions=3)
        err, first = self.load(sql, [[k, f"r{k}"] for k in range(1, 8)])
        self.assertIsNone(err)
        self.assertEqual(per_session(first), [[1, 4, 7], [2, 5], [3, 6]])
        err, second = self.load(sql, [[k, f"r{k}"] for k in range(8, 10)])
        self.assertIsNone(err)
        # The same load: row numbers go on, and the second session takes the next row.
        sessions = sorted({c for c, _ in first})
        self.assertEqual(sorted(second), [(sessions[1], [8]), (sessions[2], [9])])
        self.con.run("{fn vellamar_commit}")
        self.assertEqual(self.con.select("SELECT a FROM dealt ORDER BY a"), [[k] for k in range(1, 10)])

    def test_rows_that_do_not_fit_go_in_later_passes_after_every_first_answer(self):
        con = self.connect(max_message_body="4000")
        con.run("CREATE TABLE passes (i INTEGER, v VARCHAR(200))")
        rows = [[k, "x" * 100] for k in range(300)]
        err, messages = self.load(rushfill("INSERT INTO passes VALUES (?, ?)", sessions=3), rows, con=con)
        self.assertIsNone(err)
        self.assertGreater(len(messages), 6)
        # Each pass sends once on every session that still has rows, and reads every answer
        # before the next pass: a session's n-th message comes after every session's (n-1)-th.
        seen = {}
        passes = []
        for c, _ in messages:
            seen[c] = seen.get(c, 0) + 1
            passes.append(seen[c])
        self.assertEqual(passes, sorted(passes))
        self.assertEqual(sorted(r for _, rs in messages for r in rs), list(range(1, 301)))
        self.assertEqual(con.select("SELECT i, v FROM passes ORDER BY i"), rows)

    def test_rows_wider_than_a_short_parcel_header_read_back_identical(self):
        # A row of more than 65535 bytes goes in a parcel with the long header, between rows with
        # the short one, over several passes.
        con = self.connect(max_message_body="200000")
        con.run("CREATE TABLE long_rows (i INTEGER, a VARCHAR(32000), b VARCHAR(32000), c VARCHAR(32000))")
        text = lambda k: "w" * (30000 + k) if k % 3 == 0 else f"s{k}"
        rows = [[k, text(k), text(k), text(k + 1)] for k in range(40)]
        err, messages = self.load(rushfill("INSERT INTO long_rows VALUES (?, ?, ?, ?)", sessions=2), rows, con=con)
        self.assertIsNone(err)
        self.assertGreater(len(messages), 2)
        self.assertEqual(sorted(r for _, rs in messages for r in rs), list(range(1, 41)))
        self.assertEqual(con.select("SELECT i, a, b, c FROM long_rows ORDER BY i"), rows)

    def test_a_row_larger_than_a_message_fails_the_load(self):
        con = self.connect(max_message_body="3000")
        con.run("CREATE TABLE wide (i INTEGER, v VARCHAR(5000))")
        err, messages = self.load(rushfill("INSERT INTO wide VALUES (?, ?)", sessions=1), [[1, "a"], [2, "y" * 4000]], con=con)
        self.assertIsNotNone(err)
        self.assertIn("RushFill row 2 of ", err)
        self.assertIn("does not fit into one message", err)
        self.assertNotIn([2], [rs for _, rs in messages])

    def test_rollback_and_abort_take_the_load_back(self):
        for word in ("ROLLBACK", "abort"):
            with self.subTest(word=word):
                table = "back_" + word.lower()
                self.con.run(f"CREATE TABLE {table} (a INTEGER)")
                self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
                err, _ = self.load(rushfill(f"INSERT INTO {table} VALUES (?)", sessions=2), [[k] for k in range(50)])
                self.assertIsNone(err)
                try:
                    self.con.run(word)
                except RuntimeError:
                    pass  # the emulator may not know the word; the load is rolled back before it runs
                self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")
                self.assertEqual(self.con.select(f"SELECT COUNT(*) FROM {table}"), [[0]])
                drops = [t for t in self.gateway.requests() if t.startswith("DROP TABLE") and table in t]
                self.assertTrue(drops)

    def test_a_load_into_a_table_that_holds_rows_fails_and_leaves_them(self):
        self.con.run("CREATE TABLE held (a INTEGER)")
        self.con.run_rows("INSERT INTO held VALUES (?)", [[1], [2], [3]])
        err, messages = self.load(rushfill("INSERT INTO held VALUES (?)", sessions=2), [[k] for k in range(10, 20)])
        self.assertIn('[Error 2636] Operation not allowed: "vellamar"."held" is not empty.', err or "")
        self.assertEqual(messages, [])
        self.assertEqual(self.con.select("SELECT a FROM held ORDER BY a"), [[1], [2], [3]])
        # Emptied, the table takes a load.
        self.con.run("DELETE FROM held")
        err, _ = self.load(rushfill("INSERT INTO held VALUES (?)", sessions=2), [[k] for k in range(10, 20)])
        self.assertIsNone(err)
        self.assertEqual(self.con.select("SELECT a FROM held ORDER BY a"), [[k] for k in range(10, 20)])

    def test_closing_the_connection_mid_load_ends_every_session(self):
        con = self.connect(log="2")
        con.run("CREATE TABLE closed_mid (a INTEGER)")
        con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
        sql = "INSERT INTO closed_mid VALUES (?)"
        err, messages = self.load(rushfill(sql, sessions=4), [[k] for k in range(100)], con=con)
        self.assertIsNone(err)
        self.assertEqual(len(per_session(messages)), 4)
        closed = []
        out = host.capture_fd1(lambda: closed.append(con.close()), errors="replace")
        self.assertEqual(closed, [None])
        for line in (f"found in con.m_mapRequestToManager key={sql}", f"delete from con.m_mapRequestToManager key={sql}"):
            self.assertIn(line, out)
        self._cons.remove(con)
        stats = self.gateway.wait_all_closed()
        # Only the test's own connection stays open.
        self.assertEqual(int(stats["accepted"]) - int(stats["closed"]), 1)
        self.assertEqual(self.con.select("SELECT COUNT(*) FROM closed_mid"), [[0]])


class Rejects(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--load-reject", "3,5", "--error-table-polls", "3")

    def test_rejected_rows_are_reported_with_their_batch_positions(self):
        self.con.run("CREATE TABLE refused (a INTEGER, b VARCHAR(10))")
        sql = rushfill("{fn vellamar_error_query_interval(10)}INSERT INTO refused VALUES (?, ?)", sessions=2)
        err, _ = self.load(sql, [[k, f"v{k}"] for k in range(1, 11)])
        self.assertIsNone(err)
        self.assertEqual(self.con.select("SELECT a FROM refused ORDER BY a"), [[k] for k in range(1, 11) if k not in (3, 5)])
        texts = self.saved_errors(sql)
        self.assertEqual(len(texts), 2)
        for text, pos in zip(texts, (3, 5)):
            self.assertIn("[Vellamar Database] [Error 2679] RushFill failed to insert 2 of 10 batched rows. "
                          f"Batched row {pos} failed to insert because of Vellamar Database error 2679 in "
                          '"vellamar"."refused"."a"', text)

    def test_too_few_polls_fail_with_517(self):
        self.con.run("CREATE TABLE unseen (a INTEGER)")
        sql = rushfill("{fn vellamar_error_query_count(1)}INSERT INTO unseen VALUES (?)", sessions=1)
        err, _ = self.load(sql, [[k] for k in range(1, 8)])
        self.assertIn("[Error 517] Expected row count 2 but obtained row count 0 from RushFill error table "
                      '"vellamar"."unseen_ERR_1"', err or "")


class Duplicates(LoadTest):
    def test_duplicate_keys_give_518_and_519_with_the_rows(self):
        self.con.run("CREATE TABLE dup (a INTEGER, b VARCHAR(10)) UNIQUE PRIMARY INDEX (a)")
        sql = rushfill("INSERT INTO dup VALUES (?, ?)", sessions=2)
        err, _ = self.load(sql, [[1, "one"], [2, "two"], [1, "again%s"], [3, "three"]])
        self.assertIsNone(err)
        self.assertEqual(self.con.select("SELECT a, b FROM dup ORDER BY a"), [[1, "one"], [2, "two"], [3, "three"]])
        warnings = self.warnings(sql)
        self.assertTrue(any("[Warning 518] Found 1 duplicate or faulty row(s) while ending RushFill of database table "
                            '"vellamar"."dup": expected a row count of 4, got a row count of 3' in w for w in warnings), warnings)
        errors = self.saved_errors(sql)
        self.assertEqual(len(errors), 1)
        self.assertIn('[Error 519] A row count of 1 was found in RushFill table "vellamar"."dup_ERR_2". A row count of 0 '
                      "was expected. Row 1 has Unique Primary Index violation for data: ", errors[0])


class TraceLines(LoadTest):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--load-reject", "3")

    def test_trace_and_debug_follow_the_load_and_its_error_tables(self):
        self.con.run("CREATE TABLE traced (a INTEGER, b VARCHAR(10)) UNIQUE PRIMARY INDEX (a)")
        self.con.run("CREATE TABLE traced2 (a INTEGER, b VARCHAR(10))")
        sql = rushfill("{fn vellamar_error_query_interval(10)}INSERT INTO traced VALUES (?, ?)", sessions=2)
        con = self.connect(log="3")

        def two_loads():
            con.run_rows(sql, [[1, "one"], [2, "two"], [3, "three"], [1, "again"]])
            con.run_rows(rushfill("INSERT INTO traced2 VALUES (?, ?)", sessions=1), [[5, "five"]])

        out = host.capture_fd1(two_loads, errors="replace")
        table, err1, err2 = '"vellamar"."traced"', '"vellamar"."traced_ERR_1"', '"vellamar"."traced_ERR_2"'
        key = "INSERT INTO traced VALUES (?, ?)"
        expected = [
            "m_mapRequestToManager=map[]",
            f"m_mapRequestToManager[{key}]=<nil>",
            f"m_mapRequestToManager[{key}]=rsqManager=0x",
            # The second load's hand-off shows the first load's job in the registry.
            f"m_mapRequestToManager=map[{key}:rsqManager=0x",
            # Each value dealt: its column, its type and the length of its text, never the text.
            f"RushFillManager.distributeRows m_sTableName={table} m_nRushFillConIndex=1 m_aBindMetadata[1]={{448 449 5 0 0 0 0}} "
            "VellamarValue(VARCHAR) aaBatchValuesInternal[1][1]=VellamarValue (len=5)",
            f"RushFillManager.distributeRows m_sTableName={table} m_nRushFillConIndex=1 appended RowNumber VellamarValue(INTEGER) "
            "aaBatchValuesInternal[1][2]=VellamarValue (len=1)",
            "> enter RushFillManager.prepareInsert sQuery=",
            "< leave RushFillManager.prepareInsert sQuery=",
            f"< leave RushFillManager.newRushFillManager m_sTableName={table} ",
            f"> enter RushFillManager.executeInsert m_sTableName={table} m_uNumTotalRowsSent=0 getErrorCount=0 len(m_asWarnings)=0 ",
            f"> enter RushFillManager.connectRushFill m_sTableName={table} m_bConnected=false m_controlSession=<nil> "
            "m_vellCon=<nil> m_rushfillCon=[]",
            f"< leave RushFillManager.getSessionsCount m_sTableName={table} permittedSessions=2 sWarning=",
            f"< leave RushFillManager.connectRushFill m_sTableName={table} m_bConnected=true m_controlSession=20.0.13 con=",
            f"RushFillManager.distributeRows m_sTableName={table} m_aBindMetadata[0]={{496 497 4 0 0 0 0}}",
            f"< leave RushFillManager.distributeRows m_sTableName={table} numActualBoundParameterValues=2 "
            "numRushfillConsToBeUsed=2 numRowsInRushFillCon=[2 2]",
            f"> enter RushFillManager.verifyRushFillErrorTable1RowCount m_uErrorQueryCount=",
            f"< leave RushFillManager.verifyRushFillErrorTable1RowCount m_sTableNameErr1={err1} uExpectedRowCount=1 "
            "uActualRowCount=1",
            f"> enter RushFillManager.selectRushFillErrorTable1Rows m_sTableNameErr1={err1} m_bBatchInsert=true "
            "numRowsToSend=4 numRowsSent=3 uFirstRowNumber=1 sQuery=",
            f"< leave RushFillManager.selectRushFillErrorTable1Rows m_sTableNameErr1={err1} asErrors[:1]=\n[Version ",
            f"> enter RushFillManager.endRushFill m_sTableName={table} m_bConnected=true m_bRushfilling=true ",
            f"> enter RushFillManager.selectRushFillErrorTable2 m_sTableNameErr2={err2}",
            "> enter RushFillManager.getRushFillErrorTable2RowCount sQuery=",
            f"< leave RushFillManager.getRushFillErrorTable2RowCount m_sTableNameErr2={err2} rowCount=1",
            f"> enter RushFillManager.selectRushFillErrorTable2Rows m_sTableNameErr2={err2} rowCount=1 sQuery=",
            f"< leave RushFillManager.selectRushFillErrorTable2Rows m_sTableNameErr2={err2} asErrors[:1]=\n",
            f"> enter RushFillManager.executeCreateOrDrop ddl=DROP TABLE {err1}",
            f"< leave RushFillManager.executeCreateOrDrop ddl=DROP TABLE {err2}",
            f"> enter RushFillManager.closeRushFill m_sTableName={table} m_bConnected=true ",
            f"< leave RushFillManager.closeRushFill m_sTableName={table} m_bConnected=false m_controlSession=",
            f"< leave RushFillManager.executeInsert m_sTableName={table} m_bAlreadyAutoCommitted=true m_bBatchInsert=true "
            "numRowsToSend=4 uFirstRowNumber=1 numRowsSent=3 m_uNumTotalRowsSent=",
        ]
        missing = [line for line in expected if line not in out]
        self.assertEqual(missing, [], "\n".join(l for l in out.splitlines() if "RushFillManager." in l)[-6000:])
        dealt = [line for line in out.splitlines() if "distributeRows m_sTableName" in line]
        self.assertEqual([line for line in dealt if "again" in line or "three" in line], [])
        # The job's text form ends with that of the request that made it.
        self.assertRegex(out, r"> enter RushFillManager\.executeInsert .* rsqManager=0x[0-9a-f]+ key=INSERT INTO traced "
                              r"VALUES \(\?, \?\) 20\.0\.13 con=\S+ sess=\d+ stmt=0x[0-9a-f]+ sql=.* rows=0x[0-9a-f]+ .* cols=0\n")


if __name__ == "__main__":
    unittest.main()
