"""A gateway that stops answering a stored-procedure piece or a chunk of an upload: a piece or chunk
once sent is never cut short by an Abort, yet its reply is awaited no longer than the request
time-out. The request then fails with a clear error, the connection is marked bad and its socket
closed, and a new connection works."""
import os
import tempfile
import threading
import time
import unittest

from bind_host import BindConnection, BindGateway
from request_host import StalledGatewayTestCase

TIMEOUT = 1  # request_timeout, seconds
MARGIN = 3.0  # scheduling and sanitizers, never a second wait
START, ELICIT = 5, 13

# Pieces of a stored-procedure text hold a little less than 1,000,000 bytes each: this one takes three.
BIG_PROCEDURE = "REPLACE PROCEDURE big() BEGIN /*" + "p" * 2_100_000 + "*/ END"
TWO_PIECE_PROCEDURE = "REPLACE PROCEDURE pair() BEGIN /*" + "q" * 1_200_000 + "*/ END"
FILE_BYTES = 1_500_000  # two chunks of a file
LOB_CHARS = 200_000  # four chunks of a deferred LOB under the emulator's 65,100-byte using-data limit


class StalledUploads(StalledGatewayTestCase):
    gateway_class = BindGateway
    GATEWAY_ARGS = ("--max-using-data", "65100")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.file = os.path.join(folder.name, "upload.bin")
        with open(cls.file, "wb") as f:
            f.write(os.urandom(FILE_BYTES))

    def connect(self, timeout=TIMEOUT):
        return BindConnection(self.lib, self.params(request_timeout=str(timeout)))

    def assert_abandoned(self, con, err, took, message, limit, timeout=TIMEOUT):
        """The request ended in time with the owed reply's error, and the connection is given up."""
        self.assertIsNotNone(err)
        self.assertLess(took, limit, err)
        self.assertIn(f"No reply to the {message} message within {timeout * 1000} ms", err)
        self.assert_given_up(con, err)

    def test_a_silent_piece_or_chunk_ends_within_the_request_time_out(self):
        # what stalls, the fault, the message left unanswered, the request (text, bound row)
        cases = [
            ("the one piece of a small text", f"kinds={START}", "Start Request",
             "REPLACE PROCEDURE small() BEGIN END", None),
            ("the first of three pieces", f"kinds={START}", "Start Request", BIG_PROCEDURE, None),
            ("the middle of three pieces", f"kinds={START} skip=1", "Start Request", BIG_PROCEDURE, None),
            ("the last of three pieces", f"kinds={START} skip=2", "Start Request", BIG_PROCEDURE, None),
            ("a file's first chunk", f"kinds={ELICIT}", "Elicit Response",
             f"/*elicit file={self.file}*/SELECT 1", None),
            ("a file's last chunk", f"kinds={ELICIT} skip=1", "Elicit Response",
             f"/*elicit file={self.file}*/SELECT 1", None),
            ("a LOB's first chunk", f"kinds={ELICIT}", "Elicit Response",
             "INSERT INTO stalled_lobs VALUES (?)", ["z" * LOB_CHARS]),
            ("a LOB's middle chunk", f"kinds={ELICIT} skip=1", "Elicit Response",
             "INSERT INTO stalled_lobs VALUES (?)", ["z" * LOB_CHARS]),
            ("a LOB's last chunk", f"kinds={ELICIT} skip=3", "Elicit Response",
             "INSERT INTO stalled_lobs VALUES (?)", ["z" * LOB_CHARS]),
        ]
        setup = self.connect()
        setup.run("CREATE TABLE stalled_lobs (c CLOB)")
        setup.close()
        for what, fault, message, sql, row in cases:
            with self.subTest(what):
                self.set_fault("fault none")
                con = self.connect()
                self.set_fault("fault noreply " + fault)
                took, err = self.timed(lambda: con.execute(sql, row))
                self.assert_abandoned(con, err, took, message, TIMEOUT + MARGIN)

    def test_a_silent_closing_piece_after_a_cancel_ends_within_the_request_time_out(self):
        # The first piece's reply comes late, though within the bound of its wait, so that the
        # cancel falls between the two pieces; the empty last piece that then tells the server the
        # text is abandoned is never answered.
        timeout, delay = 2, 1.0
        con = self.connect(timeout)
        self.set_fault(f"fault delay kinds={START} ms={int(delay * 1000)}")
        received = self.gateway.received()
        outcome = {}

        def create():
            outcome["took"], outcome["error"] = self.timed(lambda: con.execute(TWO_PIECE_PROCEDURE))

        worker = threading.Thread(target=create)
        worker.start()
        deadline = time.monotonic() + 10
        while self.gateway.received() == received and time.monotonic() < deadline:
            time.sleep(0.02)
        self.set_fault(f"fault noreply kinds={START}")
        self.assertIsNone(con.cancel())
        worker.join(delay + timeout + MARGIN + 10)
        self.assertFalse(worker.is_alive())
        err = outcome["error"]
        self.assertIn("[Error 530]", err or "")
        self.assertIn("Followed by", err)
        self.assert_abandoned(con, err, outcome["took"], "Start Request", delay + timeout + MARGIN, timeout)
        # The server saw the first piece and then the empty last one.
        text = self.gateway.listing("procedures")[-1]
        self.assertEqual(text["closed"], "1")
        self.assertEqual([p.split(":")[0] for p in text["pieces"].split(",")], ["1", "2"])


if __name__ == "__main__":
    unittest.main()
