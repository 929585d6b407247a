"""The ways a RushFill load goes besides a batch that loads: single rows, executions refused before
anything is sent (512, 514, 515), a table that another connection is loading, and the requests
that do or do not roll a load back; and a load from a CSV file refused at creation (509, 510) or,
under TRY, loaded as an ordinary batch from the same file."""
import ctypes
import os
import subprocess
import sys
import time
import unittest

import vellamar_host as host
from rushfill_host import CsvFiles, LoadTest, rushfill
from vellamar_host import Slot


class Executions(LoadTest):
    def activity_count(self, con, sql, row):
        """Runs one request with one row of values: its activity count."""
        rows = con.execute(sql, row)
        try:
            err = Slot()
            count, kind, size = ctypes.c_uint64(0), ctypes.c_uint16(0), ctypes.c_int32(0)
            name, meta = ctypes.c_void_p(), ctypes.c_void_p()
            self.lib.libResultMetaData(0, rows, err.ref, ctypes.byref(count), ctypes.byref(kind), ctypes.byref(name),
                                       ctypes.byref(size), ctypes.byref(meta))
            self.assertIsNone(err.take(self.lib))
            host.take_text(self.lib, name.value)
            host.take_bytes(self.lib, meta.value, size.value)
            return count.value
        finally:
            con.close_rows(rows)

    def begun(self, table):
        return [t for t in self.gateway.requests() if t.startswith("BEGIN LOADING") and f'"{table}"' in t]

    def test_single_rows_load_one_row_an_execution(self):
        # (auto-commit, the row numbers each execution sends): under auto-commit every execution
        # is a load of its own, numbered from 1, into a table that must be empty again; without
        # it the rows of one load number on.
        for autocommit, numbers in [(True, [1, 1, 1]), (False, [1, 2, 3])]:
            with self.subTest(autocommit=autocommit):
                table = f"single{int(autocommit)}"
                self.con.run(f"CREATE TABLE {table} (a INTEGER, b VARCHAR(10))")
                if not autocommit:
                    self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
                sql = rushfill(f"INSERT INTO {table} VALUES (?, ?)", sessions=2)
                before = len(self.gateway.loads())
                for k in (1, 2, 3):
                    self.assertEqual(self.activity_count(self.con, sql, [k, f"r{k}"]), 1)
                    if autocommit:
                        self.assertEqual(self.con.select(f"SELECT a, b FROM {table}"), [[k, f"r{k}"]])
                        self.con.run(f"DELETE FROM {table}")
                sent = self.gateway.loads()[before:]
                self.assertEqual([rows for _, rows in sent], [[n] for n in numbers])
                self.assertEqual(len(self.begun(table)), 3 if autocommit else 1)
                if not autocommit:
                    # Dealt round robin over the load's two sessions.
                    self.assertEqual(sent[0][0], sent[2][0])
                    self.assertNotEqual(sent[0][0], sent[1][0])
                    self.con.run("{fn vellamar_commit}")
                    self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")
                    self.assertEqual(self.con.select(f"SELECT a, b FROM {table} ORDER BY a"), [[k, f"r{k}"] for k in (1, 2, 3)])

    def test_executions_refused_before_anything_is_sent(self):
        self.con.run("CREATE TABLE refusing (a INTEGER, b INTEGER)")
        sql = rushfill("INSERT INTO refusing VALUES (?, ?)", sessions=2)
        self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
        before = len(self.gateway.loads())
        self.con.run(sql, [1, 10])
        # (what, rows of the execution, error): a second execution of the same load that binds
        # another type, in one row or in a batch, and single rows without values or with a value
        # too many.
        cases = [
            ("no values", None, "[Error 512] No bound parameter values specified"),
            ("a value too many", [[2, 20, 200]],
             "[Error 514] Actual bound parameter count 3 differs from expected bound parameter count 2"),
            ("another type in one row", [[2, "x"]],
             "[Error 515] Bound parameter 2 type VARCHAR (448) differs from expected type INTEGER (496)"),
            ("another type in a batch", [[2, "x"], [3, "y"]],
             "[Error 515] Bound parameter 2 type VARCHAR (448) differs from expected type INTEGER (496)"),
        ]
        for what, rows, want in cases:
            with self.subTest(what):
                err, sent = self.load(sql, rows or [])
                self.assertIn(want, err or "")
                self.assertEqual(sent, [])
        self.assertEqual([rows for _, rows in self.gateway.loads()[before:]], [[1]])
        self.con.run("{fn vellamar_commit}")
        self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")
        self.assertEqual(self.con.select("SELECT a, b FROM refusing"), [[1, 10]])

    def test_a_table_another_connection_is_loading_is_left_alone(self):
        self.con.run("CREATE TABLE taken (a INTEGER)")
        sql = "INSERT INTO taken VALUES (?)"
        owner = self.connect()
        owner.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
        err, _ = self.load(rushfill(sql, sessions=2), [[k] for k in range(10)], con=owner)
        self.assertIsNone(err)
        seen = len(self.gateway.requests())

        # The second load finds the table loading (2652 to its probe) and tries to take the load
        # over, which its live owner refuses (2652 again): the second load fails, and its abort
        # after the failure does the same. Nothing ends, empties or drops the first load's tables.
        err, sent = self.load(rushfill(sql, sessions=2), [[k] for k in range(10, 20)])
        self.assertIn('[Error 2652] Operation not allowed: "vellamar"."taken" is being Loaded.', err or "")
        self.assertEqual(sent, [])
        since = self.gateway.requests()[seen:]
        self.assertEqual(since.count('SELECT 1 FROM "vellamar"."taken" WHERE 1=2'), 2)
        self.assertEqual(len([t for t in since if t.startswith('BEGIN LOADING "vellamar"."taken"')]), 2)
        for text in since:
            self.assertFalse(text.startswith(("END LOADING", "DELETE", "DROP TABLE", "CHECKPOINT", "USING")), text)

        # The first load goes on and ends with every row.
        err, _ = self.load(rushfill(sql, sessions=2), [[k] for k in range(10, 15)], con=owner)
        self.assertIsNone(err)
        owner.run("{fn vellamar_commit}")
        self.assertEqual(self.con.select("SELECT COUNT(*) FROM taken"), [[15]])

    def test_a_load_whose_client_is_gone_is_ended_and_emptied_before_a_new_load(self):
        self.con.run("CREATE TABLE orphaned (a INTEGER)")
        sql = "INSERT INTO orphaned VALUES (?)"
        # A client begins a load and ends without closing anything: the table stays loading,
        # with the rows it sent, and no session holds the load.
        child = (
            "import os, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import vellamar_host as host\n"
            "from batch_host import BatchConnection\n"
            "con = BatchConnection(host.load(), sys.argv[2].encode())\n"
            "con.run('{fn vellamar_nativesql}{fn vellamar_autocommit_off}')\n"
            "con.run_rows(sys.argv[3], [[k] for k in range(5)])\n"
            "os._exit(0)\n")
        subprocess.run([sys.executable, "-c", child, os.path.dirname(os.path.abspath(__file__)),
                        self.gateway.params().decode(), rushfill(sql, sessions=1)], check=True, timeout=120)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            stats = self.gateway.stats()
            if int(stats["accepted"]) - int(stats["closed"]) == 1:
                break
            time.sleep(0.05)
        seen = len(self.gateway.requests())

        err, sent = self.load(rushfill(sql, sessions=1), [[k] for k in range(100, 103)])
        self.assertIsNone(err)
        self.assertEqual([rows for _, rows in sent], [[1, 2, 3]])
        self.assertEqual(self.con.select("SELECT a FROM orphaned ORDER BY a"), [[100], [101], [102]])
        # The unfinished load is ended and emptied, without reading its error table, before the
        # new load's own BEGIN LOADING.
        since = [t for t in self.gateway.requests()[seen:] if "orphaned" in t or t in ("END LOADING", "CHECKPOINT LOADING END")]
        since = since[since.index('SELECT 1 FROM "vellamar"."orphaned" WHERE 1=2'):]
        begin = next(t for t in since if t.startswith("BEGIN LOADING"))
        self.assertEqual(since[:6], ['SELECT 1 FROM "vellamar"."orphaned" WHERE 1=2', begin, "END LOADING",
                                     'DELETE "vellamar"."orphaned" ALL', 'DROP TABLE "vellamar"."orphaned_ERR_1"',
                                     'DROP TABLE "vellamar"."orphaned_ERR_2"'])
        self.assertEqual(since[6], begin)
        self.assertFalse(any(t.startswith("LOCKING") for t in since[:6]))

    def test_only_a_request_that_is_rollback_or_abort_alone_rolls_the_load_back(self):
        # (request, rows kept): the word alone, in any case and with blanks around it, rolls the
        # load back; anything more does not.
        cases = [("rollback  ", 0), ("  rollback", 0), ("ROLLBACK WORK", 10), ("ABORT 'why'", 10), ("Abort", 0)]
        for k, (text, kept) in enumerate(cases):
            with self.subTest(text=text):
                table = f"back{k}"
                self.con.run(f"CREATE TABLE {table} (a INTEGER)")
                self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
                err, _ = self.load(rushfill(f"INSERT INTO {table} VALUES (?)", sessions=2), [[n] for n in range(10)])
                self.assertIsNone(err)
                try:
                    self.con.run(text)
                except RuntimeError:
                    pass  # the emulator need not know the statement; only the load's fate counts
                self.con.run("{fn vellamar_commit}")
                self.con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")
                self.assertEqual(self.con.select(f"SELECT COUNT(*) FROM {table}"), [[kept]])


class CsvRefusals(LoadTest, CsvFiles):
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--max-using-data", "64230")

    def begun(self):
        return len([t for t in self.gateway.requests() if t.startswith("BEGIN LOADING")])

    def test_a_column_no_text_field_can_fill_refuses_the_file(self):
        # (column type, its name in the error, whether an ordinary batch from the file loads it)
        cases = [("VARBYTE(10)", "VARBYTE", False), ("BYTE(4)", "BYTE", False), ("CLOB", "CLOB", True)]
        for k, (declared, name, loads) in enumerate(cases):
            with self.subTest(declared=declared):
                table = f"csvtype{k}"
                self.con.run(f"CREATE TABLE {table} (i INTEGER, c {declared})")
                path = self.csv(f"{table}.csv", "i,c\n1,one\n2,\n3,three\n")
                sql = "{fn vellamar_read_csv(" + path + ")}" + f"INSERT INTO {table} VALUES (?, ?)"
                begun = self.begun()
                err, sent = self.load(rushfill(sql, "require"), [])
                self.assertIn(f"[Error 510] Cannot RushFill because a data type of {name} in column 2 of the destination "
                              "database table is not supported", err or "")
                self.assertEqual(sent, [])
                self.assertEqual(self.con.select(f"SELECT COUNT(*) FROM {table}"), [[0]])
                if not loads:
                    continue
                # Under TRY the refusal is a warning and the rows come from the same file.
                err, sent = self.load(rushfill(sql, "try"), [])
                self.assertIsNone(err)
                self.assertEqual(sent, [])
                self.assertEqual(self.con.select(f"SELECT i, c FROM {table} ORDER BY i"), [[1, "one"], [2, None], [3, "three"]])
                warnings = self.warnings(rushfill(sql, "try"))
                self.assertTrue(any("[Warning 526] Cannot RushFill because a data type of CLOB in column 2" in w
                                    for w in warnings), warnings)
                self.assertEqual(self.begun(), begun)

    def test_a_row_wider_than_a_data_message_is_refused_in_both_modes(self):
        self.con.run("CREATE TABLE csvwide (a VARCHAR(32000), b VARCHAR(32000), c VARCHAR(32000))")
        path = self.csv("wide.csv", "a,b,c\nx,y,z\n")
        begun = self.begun()
        for mode in ("require", "try"):
            with self.subTest(mode=mode):
                err, sent = self.load(rushfill("{fn vellamar_read_csv(" + path + ")}INSERT INTO csvwide VALUES (?, ?, ?)", mode), [])
                self.assertIn("[Error 509] Cannot RushFill because the potential row data size of 96011 bytes exceeds 64000 bytes",
                              err or "")
                self.assertEqual(sent, [])
        self.assertEqual(self.begun(), begun)
        self.assertEqual(self.con.select("SELECT COUNT(*) FROM csvwide"), [[0]])


if __name__ == "__main__":
    unittest.main()
