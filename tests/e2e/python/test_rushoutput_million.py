"""Bulk export of a million rows through the by-value family: over 1, 2 and 4 export sessions the
rows come back exactly as the ordinary SELECT gives them, in the same order. The rows are compared
by a digest of their bytes taken while fetching, so nothing holds a million rows; the rows' columns
of every type are checked by the smaller exports of test_rushoutput."""
import ctypes
import hashlib
import unittest

from batch_host import BatchConnection
from bind_host import BindGateway
from request_host import GatewayTestCase
from vellamar_host import Slot

ROWS = 1000000
BLOCK = 10000
REQUIRE = "{fn vellamar_require_rushoutput}"
# The emulator makes the rows of its series itself, cheaply enough for a million of them.
QUERY = "SELECT n FROM SERIES(%d)" % ROWS


def digest_rows(lib, rows):
    """The rows' count and a digest of each row's bytes as the library hands them over."""
    h = hashlib.sha256()
    count = 0
    err = Slot()
    size = ctypes.c_int32(0)
    buf = ctypes.c_void_p()
    # A million calls: the arguments are made once, and an error slot is read only when it is set.
    fetch, free, string_at = lib.libFetchRow, lib.libFreePointer, ctypes.string_at
    err_ref, size_ref, buf_ref = err.ref, ctypes.byref(size), ctypes.byref(buf)
    while True:
        fetch(0, rows, err_ref, size_ref, buf_ref)
        if err.value.value:
            raise RuntimeError(err.take(lib))
        address = buf.value
        if not address:
            return count, h.hexdigest()
        n = size.value
        h.update(n.to_bytes(4, "little"))
        h.update(string_at(address, n))
        free(0, address)
        count += 1


class MillionRows(GatewayTestCase):
    gateway_class = BindGateway
    GATEWAY_ARGS = ("--sip", "--export-block-rows", str(BLOCK))

    def connect(self, **extra):
        con = BatchConnection(self.lib, self.gateway.params(logmech="VX2", user="guest", password="please", **extra))
        self.addCleanup(con.close)
        return con

    def digest(self, con, sql):
        rows = con.execute(sql)
        try:
            return digest_rows(self.lib, rows)
        finally:
            self.assertIsNone(con.close_rows(rows))

    def test_export_returns_the_ordinary_rows(self):
        plain = self.digest(self.connect(), QUERY)
        self.assertEqual(plain[0], ROWS)
        for sessions in (1, 2, 4):
            with self.subTest(sessions=sessions):
                exporting = self.connect(sessions=str(sessions))
                before = len(self.gateway.listing("exports"))
                self.assertEqual(self.digest(exporting, REQUIRE + QUERY), plain)
                blocks = self.gateway.listing("exports")[before:]
                self.assertEqual(sorted(int(b["block"]) for b in blocks), list(range(1, ROWS // BLOCK + 1)))
                self.assertEqual(len({b["connection"] for b in blocks}), sessions)


if __name__ == "__main__":
    unittest.main()
