"""Replies the gateway damages in ways a clear connection cannot hide: a Start reply sent twice, a
piece of a record parcel sent twice, a date or time changed inside an intact record. Each fails the
request or the fetch that meets it with a clear error; no request reports another's rows or
counts."""
import ctypes
import re
import unittest

import vellamar_host as host
from bind_host import BindConnection, BindGateway, encode_rows
from request_host import GatewayTestCase, decode_row
from vellamar_host import Slot

BAD = "driver: bad connection"
START, CONTINUE = 5, 6


class ReplyIntegrity(GatewayTestCase):
    gateway_class = BindGateway

    def connect(self, **extra):
        return BindConnection(self.lib, self.gateway.params(request_timeout="3", **extra))

    def tearDown(self):
        self.set_fault("fault none")

    def failure(self, fn):
        try:
            got = fn()
        except RuntimeError as e:
            return str(e)
        self.fail(f"succeeded with {got!r}")

    def assert_answers_another_request(self, err):
        """The error names the request and the earlier one whose reply came instead."""
        m = re.search(r"Protocol error: the reply to the Start message of request (\d+) is a Start message of request (\d+)", err)
        self.assertIsNotNone(m, err)
        self.assertEqual(int(m.group(2)), int(m.group(1)) - 1, err)
        self.assertIn(BAD, err)

    def test_a_start_reply_sent_twice_fails_the_next_request_and_marks_the_connection_bad(self):
        con = self.connect()
        con.run("CREATE TABLE twice_t (k INTEGER, v VARCHAR(10))")
        cases = [
            # what runs while its reply is sent twice, and what it leaves for the next request
            ("a bound row", lambda c: c.run("INSERT INTO twice_t VALUES (?, ?)", [1, "one"])),
            ("a batch", lambda c: c.close_rows(c.execute("INSERT INTO twice_t VALUES (?, ?)", raw=encode_rows([[2, "two"], [3, "three"]])))),
            ("a select", lambda c: c.select("SELECT k FROM twice_t")),
        ]
        for name, first in cases:
            with self.subTest(first=name):
                c = self.connect()
                self.set_fault(f"fault duplicate kinds={START}")
                first(c)
                self.set_fault("fault none")
                # The next request would read the copy: it fails, whatever it is, and reports no
                # rows and no count of the request before.
                err = self.failure(lambda: c.select("SELECT k, v FROM twice_t ORDER BY k"))
                self.assert_answers_another_request(err)
                err = self.failure(lambda: c.run("INSERT INTO twice_t VALUES (?, ?)", [9, "nine"]))
                self.assertIn("connection is already closed", err)
                c.close()
        # Every request ran once, and nothing after the copy reached the database.
        self.assertEqual(con.select("SELECT k FROM twice_t ORDER BY k"), [[1], [2], [3]])
        self.assertIsNone(con.close())

    def test_a_repeated_piece_of_a_record_fails_the_fetch_that_reads_it(self):
        # Small messages: the rows come in several Continue replies.
        con = self.connect(max_message_body="4096")
        rows = con.query("SELECT * FROM series(2000)")
        got = []
        # The first reply is sound; each Continue reply has its first record's first bytes twice.
        self.set_fault(f"fault repeatrecord kinds={CONTINUE} more=3")
        err = None
        try:
            for row in iter_rows(con, rows):
                got.append(row)
        except RuntimeError as e:
            err = str(e)
        self.assertIsNotNone(err, f"{len(got)} rows and a clean end")
        self.assertIn("The Vellamar Database sent a malformed Continue response", err)
        self.assertIn("Protocol error", err)
        self.assertNotIn(BAD, err)
        # Every row handed out came whole and in order before the damaged message.
        self.assertGreater(len(got), 0)
        self.assertLess(len(got), 2000)
        self.assertEqual(got, [[n] for n in range(1, len(got) + 1)])
        # The fetch that failed closed the rows: nothing more is read, and the connection goes on.
        self.assertIsNone(con.close_rows(rows))
        self.set_fault("fault none")
        self.assertEqual(con.select("SELECT * FROM series(3)"), [[1], [2], [3]])
        # In the first reply the request itself fails.
        self.set_fault(f"fault repeatrecord kinds={START} more=2")
        err = self.failure(lambda: con.query("SELECT * FROM series(5)"))
        self.assertIn("The Vellamar Database sent a malformed response message", err)
        self.assertIn("Protocol error", err)
        self.set_fault("fault none")
        self.assertIsNone(con.close())

    def test_a_date_or_time_that_is_not_one_fails_the_fetch(self):
        con = self.connect()
        con.run("CREATE TABLE cal_t (d DATE, t TIME(0), ts TIMESTAMP(0))")
        con.run("INSERT INTO cal_t VALUES (DATE '2024-01-20', TIME '10:00:00', TIMESTAMP '2024-01-20 10:00:00')")
        self.assertEqual(con.select("SELECT d, t, ts FROM cal_t"), [["2024-01-20", "10:00:00", "2024-01-20 10:00:00"]])
        # The record: one indicator byte, the date's 4 bytes (00 12 EC 38), the time's 8 and the
        # timestamp's 19 characters.
        cases = [
            (3, 0xFF, "Column 1 value 1244984 (2024-49-84) is not a valid DATE"),
            (5, ord("9"), 'Column 2 value "90:00:00" is not a valid TIME'),
            (18, ord("9"), 'Column 3 value "2024-91-20 10:00:00" is not a valid TIMESTAMP'),
        ]
        for offset, value, text in cases:
            with self.subTest(offset=offset):
                self.set_fault(f"fault recordbyte kinds={START} after={offset} more={value}")
                rows = con.query("SELECT d, t, ts FROM cal_t")
                err = self.failure(lambda: con.fetch_all(rows))
                self.assertIn(text, err)
                self.assertIsNone(con.close_rows(rows))
                self.set_fault("fault none")
        self.assertIsNone(con.close())


def iter_rows(con, rows):
    """The rows of `rows` one fetch at a time; a failed fetch raises."""
    while True:
        err, size, buf = Slot(), ctypes.c_int32(0), ctypes.c_void_p()
        con.lib.libFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(buf))
        text = err.take(con.lib)
        if text:
            raise RuntimeError(text)
        if not buf.value:
            return
        yield decode_row(host.take_bytes(con.lib, buf.value, size.value))


if __name__ == "__main__":
    unittest.main()
