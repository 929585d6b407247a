"""A gateway that stalls or lies part-way through a reply: every wait of the driver ends within its
time-out plus a small margin with a clear error, the connection is marked bad and closed, and the
next connection works."""
import time
import unittest

from request_host import Connection, StalledGatewayTestCase

MARGIN = 1.5  # seconds past the time-out: scheduling and sanitizers, never a second wait
BAD = "driver: bad connection"

START, ABORT, LOGOFF, ASSIGN, CONFIG = 5, 7, 8, 1, 10


class StalledPeer(StalledGatewayTestCase):
    def test_request_replies_that_stall_or_announce_too_much(self):
        # fault, time-out bound, texts the error must hold
        cases = [
            (f"fault stallmid kinds={START} after=60", 2, ["Failure receiving", "message body", "i/o timeout"]),
            (f"fault longer kinds={START} more=1000", 2, ["Failure receiving", "message body", "i/o timeout"]),
            (f"fault noreply kinds={START},{ABORT}", 4,
             ["No reply to the", "within 2000 ms", "Caused by", "The context timeout expired while the SQL request was being executed, "
              "so an Abort Request was sent"]),
        ]
        for fault, bound, texts in cases:
            with self.subTest(fault=fault):
                self.set_fault("fault none")
                con = Connection(self.lib, self.params(request_timeout="2"))
                self.set_fault(fault)
                took, err = self.timed(lambda: con.query("SELECT * FROM demo"))
                self.assertIsNotNone(err)
                self.assertLess(took, bound + MARGIN, err)
                for text in texts:
                    self.assertIn(text, err)
                self.assert_given_up(con, err)

    def test_logon_replies_that_stall_or_announce_too_much(self):
        cases = [
            f"fault stallmid kinds={CONFIG} after=60",
            f"fault longer kinds={CONFIG} more=70000",
            f"fault stallmid kinds={ASSIGN} after=70",
            f"fault longer kinds={ASSIGN} more=1",
        ]
        for fault in cases:
            with self.subTest(fault=fault):
                self.set_fault(fault)
                params = self.params(logon_timeout="2")
                took, err = self.timed(lambda: Connection(self.lib, params))
                self.assertIsNotNone(err)
                self.assertLess(took, 2 + MARGIN, err)
                self.assertIn("i/o timeout", err)

    def test_stalled_logoff_still_lets_close_return(self):
        con = Connection(self.lib, self.params(request_timeout="2"))
        self.set_fault(f"fault noreply kinds={LOGOFF}")
        start = time.monotonic()
        err = con.close()
        took = time.monotonic() - start
        self.assertLess(took, 2 + MARGIN)
        self.assertIn("No reply to the", err)
        self.assertIn("Logoff", err)
        self.assertIn(BAD, err)

    def test_logoff_reply_cut_midway_ends_close(self):
        con = Connection(self.lib, self.params(request_timeout="2"))
        self.set_fault(f"fault stallmid kinds={LOGOFF} after=55")
        took, _ = self.timed(lambda: self.assertIn("message body", con.close()))
        self.assertLess(took, 2 + MARGIN)


if __name__ == "__main__":
    unittest.main()
