"""A bulk load whose control, SQL or RushFill session stalls or lies: the load ends within the
request time-out (its closing within one more) with a clear error, every session of the job is
closed, no thread or socket is left in this process, the table is left free for the next load and
the application's connection goes on working."""
import os
import time
import unittest

from rushfill_host import LoadTest, first_line, rushfill

# The whole start of a load (its logons, the probe, BEGIN LOADING) runs within one time-out: room
# for the sanitizers on a busy machine.
TIMEOUT = 3
MARGIN = 3.0  # scheduling and sanitizers, never a further whole wait
ROWS = 40


def tasks():
    return len(os.listdir("/proc/self/task"))


def fds():
    return len(os.listdir("/proc/self/fd"))


class LoadStalls(LoadTest):
    # A rejected row makes every load read its error table on the SQL session.
    GATEWAY_ARGS = LoadTest.GATEWAY_ARGS + ("--load-reject", "3")
    tables = 0

    def setUp(self):
        super().setUp()
        self.addCleanup(self.gateway.load_fault, "none")

    def open_sockets(self, want, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            s = self.gateway.stats()
            n = int(s["accepted"]) - int(s["closed"])
            if n <= want or time.monotonic() > end:
                return n
            time.sleep(0.05)

    def fails_cleanly(self, fault, want, autocommit=True):
        """Runs a two-session load under `fault` (committed by its own execution, or by a COMMIT
        after it) and checks how it ends; returns the error text."""
        LoadStalls.tables += 1
        table = "stalled_%d" % LoadStalls.tables
        con = self.connect(request_timeout=str(TIMEOUT))
        con.run("CREATE TABLE %s (a INTEGER)" % table)
        if not autocommit:
            con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_off}")
        base, threads, files = self.open_sockets(len(self._cons)), tasks(), fds()
        self.gateway.load_fault(fault)
        sql = rushfill("INSERT INTO %s VALUES (?)" % table, sessions=2)
        start = time.monotonic()
        err, _ = self.load(sql, [[k] for k in range(ROWS)], con=con)
        if err is None and not autocommit:
            try:
                con.run("{fn vellamar_commit}SELECT 1")
            except RuntimeError as e:
                err = str(e)
        took = time.monotonic() - start
        self.gateway.load_fault("none")
        self.assertIsNotNone(err, "the load under %s succeeded" % fault)
        self.assertIn(want, first_line(err))
        self.assertLess(took, 2 * TIMEOUT + MARGIN, err)
        # Every session of the job is gone, at the emulator and in this process.
        self.assertLessEqual(self.open_sockets(base), base)
        self.assertLessEqual(tasks(), threads)
        self.assertLessEqual(fds(), files)
        # The application's connection goes on working, and the table takes the next load.
        if not autocommit:
            con.run("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")
        con.run("DELETE FROM %s" % table)
        again, _ = self.load(sql, [[k] for k in range(ROWS)], con=con)
        self.assertIsNone(again)
        self.assertEqual(con.select("SELECT COUNT(*) FROM %s" % table), [[ROWS - 1]])
        return err

    def test_a_stalled_session_ends_the_load_within_the_time_out(self):
        no_reply = "[Error 531] The context timeout expired while the SQL request was being executed."
        no_logoff = "No reply to the Logoff Request message within %d ms" % (TIMEOUT * 1000)
        cases = [
            # The control session: the probe of the table, BEGIN LOADING, the USING INSERT.
            ("control stall after=0", no_reply, True),
            ("control stall after=2", no_reply, True),
            ("control stall after=3", no_reply, True),
            # ... and the end of the load, by the execution itself or by a COMMIT.
            ("control stall after=4", no_reply, True),
            ("control stall after=4", no_reply, False),
            # The SQL session reads the rejected row; a RushFill session its data message's answer.
            ("sql stall", no_reply, True),
            ("rushfill:1 stall", no_reply, True),
            ("rushfill:2 stall", no_reply, False),
            # A Logoff left unanswered.
            ("control logoff", no_logoff, True),
            ("rushfill:2 logoff", no_logoff, True),
            ("sql logoff", no_logoff, True),
        ]
        for fault, want, autocommit in cases:
            with self.subTest(fault=fault, autocommit=autocommit):
                self.fails_cleanly(fault, want, autocommit)

    def test_a_count_above_the_rows_sent_fails_the_load(self):
        err = self.fails_cleanly("rushfill:1 count count=4278190080", "Protocol error")
        self.assertNotIn("4278190080 rows accepted", err)


if __name__ == "__main__":
    unittest.main()
