"""Helpers of the bulk-load tests: an emulator with the loading knobs, connections that log on
with a password (a load's sessions join their control session at logon), and readers of what the
emulator saw of a load."""

import json
import os
import tempfile

from batch_host import BatchConnection, first_line, six_readback
from bind_host import BindGateway, Raw, long_value
from request_host import GatewayTestCase

SIX = "i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20), d DATE, m DECIMAL(12,2)"


def six_row(k):
    # Dates and decimals go as text: a load casts text to every column type.
    return [k, Raw(long_value(k * 1000003)), 0.25 * k, f"name-{k}", f"2024-0{1 + k % 9}-1{k % 10}",
            f"{k % 1000000}.{10 + k % 90}"]


def rushfill(sql, mode="require", sessions=None):
    prefix = "{fn vellamar_%s_rushfill}" % mode
    if sessions is not None:
        prefix += "{fn vellamar_sessions(%d)}" % sessions
    return prefix + sql


class LoadGateway(BindGateway):
    def params(self, **extra):
        p = json.loads(super().params().decode())
        p.update({"logmech": "VX2", "user": "guest", "password": "please"})
        p.update(extra)
        return json.dumps(p).encode()

    def loads(self):
        """The data messages of RushFill sessions in the order they arrived: (connection, row numbers)."""
        return [(int(m["connection"]), [int(n) for n in m["rows"].split(",") if n]) for m in self.listing("loads")]

    def requests(self):
        return [r["text"] for r in self.listing("requests")]

    def load_fault(self, spec):
        """Stalls or damages one session of the next load ("none" clears it)."""
        self.proc.stdin.write("loadfault " + spec + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise AssertionError("the emulator refused loadfault %s: %s" % (spec, answer))


class LoadTest(GatewayTestCase):
    gateway_class = LoadGateway
    GATEWAY_ARGS = ("--sip",)

    def setUp(self):
        self.con = self.connect()
        self._cons = [self.con]

    def tearDown(self):
        for con in self._cons:
            if con.handle:
                self.assertIsNone(con.close())

    def connect(self, **params):
        con = BatchConnection(self.lib, self.gateway.params(**params))
        if hasattr(self, "_cons"):
            self._cons.append(con)
        return con

    def load(self, sql, rows, con=None):
        """Runs a batch; the error text or None, and the data messages the sessions received."""
        before = len(self.gateway.loads())
        err = None
        try:
            (con or self.con).run_rows(sql, rows)
        except RuntimeError as e:
            err = str(e)
        return err, self.gateway.loads()[before:]

    def warnings(self, sql, con=None):
        got = (con or self.con).select("{fn vellamar_nativesql}{fn vellamar_get_warnings}" + sql)
        text = got[0][0] if got else ""
        return [line for line in (text or "").split("\n") if line.startswith("[Version ")]

    def saved_errors(self, sql, con=None):
        got = (con or self.con).select("{fn vellamar_nativesql}{fn vellamar_get_errors}" + sql)
        text = got[0][0] if got else ""
        return [line for line in (text or "").split("\n") if line.startswith("[Version ")]


class CsvFiles:
    """CSV files of a test's own, in a folder removed however the test ends."""

    def csv(self, name, text):
        if not hasattr(self, "_csv_folder"):
            self._csv_folder = tempfile.TemporaryDirectory()
            self.addCleanup(self._csv_folder.cleanup)
        path = os.path.join(self._csv_folder.name, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path


def per_session(messages):
    """Row numbers by session, sessions in the order they logged on."""
    out = {}
    for con, rows in messages:
        out.setdefault(con, []).extend(rows)
    return [out[k] for k in sorted(out)]


__all__ = ["SIX", "six_row", "six_readback", "rushfill", "LoadGateway", "LoadTest", "CsvFiles", "per_session", "first_line"]
