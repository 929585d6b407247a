"""A CSV file loaded over one RushFill load: every segment of the file is dealt and sent before the
next is read, the rows read back identical, and a file that does not fit the INSERT fails."""
import vellamar_host as host
from rushfill_host import CsvFiles, LoadTest, per_session, rushfill


class CsvLoads(LoadTest, CsvFiles):
    def test_a_file_of_forty_thousand_records_loads_over_one_load(self):
        self.con.run("CREATE TABLE csvload (i INTEGER, v VARCHAR(30), d DATE, m DECIMAL(12,2))")
        n = 40000
        lines = ["i,v,d,m"] + [f"{k},name-{k},2024-0{1 + k % 9}-1{k % 10},{k % 1000}.{10 + k % 90}" for k in range(n)]
        path = self.csv("load.csv", "\n".join(lines) + "\n")
        sql = "INSERT INTO csvload VALUES (?, ?, ?, ?)"
        err, messages = self.load(rushfill("{fn vellamar_read_csv(" + path + ")}" + sql, sessions=3), [])
        self.assertIsNone(err)
        self.assertEqual(len(per_session(messages)), 3)
        self.assertEqual(sum(len(rs) for _, rs in messages), n)
        begins = [t for t in self.gateway.requests() if t.startswith("BEGIN LOADING") and "csvload" in t]
        self.assertEqual(len(begins), 1)
        got = self.con.select("SELECT i, v, d, m FROM csvload ORDER BY i")
        self.assertEqual(got, [[k, f"name-{k}", f"2024-0{1 + k % 9}-1{k % 10}", f"{k % 1000 or ''}.{10 + k % 90}"]
                               for k in range(n)])

    def test_trace_and_debug_name_the_file_load(self):
        self.con.run("CREATE TABLE csvtraced (i INTEGER, v VARCHAR(30))")
        path = self.csv("traced.csv", "i,v\n" + "".join(f"{k},name-{k}\n" for k in range(10)))
        sql = rushfill("{fn vellamar_read_csv(" + path + ")}INSERT INTO csvtraced VALUES (?, ?)", sessions=2)
        con = self.connect(log="3")
        out = host.capture_fd1(lambda: con.run_rows(sql, []), errors="replace")
        table = '"vellamar"."csvtraced"'
        expected = [
            f"> enter rushFillManagerCSV.getVellamarVarCharCast m_sTableName={table} col=1 type=INTEGER ",
            f"< leave rushFillManagerCSV.getVellamarVarCharCast m_sTableName={table} col=2 colTypeCast=VARCHAR(30) ",
            f"> enter rushFillManagerCSV.executeInsert m_sTableName={table} m_uNumTotalRowsSent=0 getErrorCount=0 ",
            f"> enter rushFillManagerCSV.distributeRows m_sTableName={table} numExpectedBoundParameterValues=2 "
            "len(m_rushfillCon)=2 numRowsToSend=10 uFirstRowNumber=1",
            f"< leave rushFillManagerCSV.distributeRows m_sTableName={table} numActualBoundParameterValues=2 "
            "numRushfillConsToBeUsed=2 numRowsInRushFillCon=[5 5]",
            f"rushFillManagerCSV.distributeRows m_sTableName={table} m_aBindMetadata[1]={{448 449 30 0 0 0 0}}",
            # The last row's text field: its column, its type and the length of its text, never the text.
            f"rushFillManagerCSV.distributeRows m_sTableName={table} m_nRushFillConIndex=1 m_aBindMetadata[1]={{448 449 30 0 0 0 0}} "
            "VellamarValue(VARCHAR) aaBatchValuesInternal[4][1]=VellamarValue (len=6)",
            f"> enter rushFillManagerCSV.endRushFill m_sTableName={table} m_bConnected=true m_bRushfilling=true ",
            f"< leave rushFillManagerCSV.executeInsert m_sTableName={table} m_bAlreadyAutoCommitted=true m_bBatchInsert=true "
            "numRowsToSend=10 uFirstRowNumber=1 numRowsSent=10 ",
        ]
        missing = [line for line in expected if line not in out]
        self.assertEqual(missing, [], "\n".join(l for l in out.splitlines() if "ushFillManager" in l)[-6000:])
        self.assertEqual([l for l in out.splitlines() if "distributeRows m_sTableName" in l and "name-" in l], [])

    def test_files_that_do_not_fit_the_insert_fail(self):
        self.con.run("CREATE TABLE csvbad (i INTEGER, v VARCHAR(30))")
        sql = "INSERT INTO csvbad VALUES (?, ?)"
        wide = self.csv("wide.csv", "i,v,x\n1,a,b\n")
        err, messages = self.load(rushfill("{fn vellamar_read_csv(" + wide + ")}" + sql, sessions=2), [])
        self.assertIn("[Error 513] Batched row 1 actual bound parameter count 3 differs from expected bound parameter count 2",
                      err or "")
        self.assertEqual(messages, [])
        empty = self.csv("empty.csv", "i,v\n")
        err, _ = self.load(rushfill("{fn vellamar_read_csv(" + empty + ")}" + sql, sessions=2), [])
        self.assertIn("[Error 543] Cannot RushFill because an error occured while reading data from the file", err or "")
        self.assertIn("contains no records", err or "")
        broken = self.csv("broken.csv", "i,v\n" + "".join(f"{k},v{k}\n" for k in range(20000)) + '20000,bro"ken\n')
        err, messages = self.load(rushfill("{fn vellamar_read_csv(" + broken + ")}" + sql, sessions=2), [])
        self.assertIn("[Error 543]", err or "")
        # The first segment went out before the broken record was read.
        self.assertGreater(sum(len(rs) for _, rs in messages), 0)

    def test_a_field_longer_than_a_length_prefix_can_carry_fails(self):
        self.con.run("CREATE TABLE csvlong (i INTEGER, v VARCHAR(30))")
        path = self.csv("long.csv", "i,v\n1," + "x" * 70000 + "\n")
        err, messages = self.load(rushfill("{fn vellamar_read_csv(" + path + ")}INSERT INTO csvlong VALUES (?, ?)", sessions=1), [])
        self.assertIn("holds at most 65535 bytes", err or "")
        self.assertEqual(messages, [])
