"""Every log line of a VX2 logon, a query and the close, at every log bit, names one of the
library's own source files: never a standard library header or another file that is not ours."""
import ctypes
import json
import os
import re
import unittest

import vellamar_host as vh
from request_host import decode_row

LINE = re.compile(r"^\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[[^\]]*\] (\w+)-(\w+) (\S+):(\d+) (.*)$")
PRODUCT_FOLDERS = ("capi", "common", "driver", "security", "sqlaccess")


def our_files():
    root = os.environ["VELLAMAR_SOURCE"]
    names = set()
    for folder in PRODUCT_FOLDERS:
        for _, _, files in os.walk(os.path.join(root, folder)):
            names.update(f for f in files if f.endswith((".cpp", ".hpp", ".h")))
    return names


@unittest.skipUnless(os.environ.get("VELLAMAR_GATEWAY") and os.environ.get("VELLAMAR_SOURCE"),
                     "needs the emulator program and the source tree")
class LogPositions(unittest.TestCase):
    def setUp(self):
        self.lib = vh.load()
        self.gw = vh.GatewayProcess("--address", "127.0.0.1")
        self.addCleanup(self.gw.stop)

    def session(self, log, con_log="15"):
        params = json.dumps({"host": "127.0.0.1", "cop": "false", "sslmode": "DISABLE", "dbs_port": str(self.gw.port),
                             "user": "guest", "password": "please", "log": con_log}).encode()
        err = vh.Slot()
        handle = ctypes.c_uint64(0)
        self.lib.libCreateConnection(log, b"20.0.13", params, err.ref, ctypes.byref(handle))
        self.assertIsNone(err.take(self.lib))
        rows = ctypes.c_uint64(0)
        bind = ctypes.create_string_buffer(b"Z", 1)
        self.lib.libCreateRows(log, handle.value, b"SELECT * FROM demo", 1, bind, err.ref, ctypes.byref(rows))
        self.assertIsNone(err.take(self.lib))
        count, kind, size = ctypes.c_uint64(0), ctypes.c_uint16(0), ctypes.c_int32(0)
        name, meta = ctypes.c_void_p(), ctypes.c_void_p()
        self.lib.libResultMetaData(log, rows.value, err.ref, ctypes.byref(count), ctypes.byref(kind), ctypes.byref(name),
                                   ctypes.byref(size), ctypes.byref(meta))
        self.assertIsNone(err.take(self.lib))
        vh.take_text(self.lib, name.value)
        vh.take_bytes(self.lib, meta.value, size.value)
        fetched = []
        while True:
            size = ctypes.c_int32(0)
            buf = ctypes.c_void_p()
            self.lib.libFetchRow(log, rows.value, err.ref, ctypes.byref(size), ctypes.byref(buf))
            self.assertIsNone(err.take(self.lib))
            if not buf.value:
                break
            fetched.append(decode_row(vh.take_bytes(self.lib, buf.value, size.value)))
        self.lib.libCloseRows(log, rows.value, err.ref)
        self.assertIsNone(err.take(self.lib))
        self.lib.libCloseConnection(log, handle.value, err.ref)
        self.assertIsNone(err.take(self.lib))
        return fetched

    def test_every_line_names_a_file_of_ours(self):
        ours = our_files()
        fetched = []
        out = vh.capture_fd1(lambda: fetched.extend(self.session(11)), errors="replace")
        self.assertTrue(fetched)
        seen = {"DRVSQL": 0, "VELLGSS": 0, "BINDSIDE": 0}
        leaves = 0
        for line in out.splitlines():
            m = LINE.match(line)
            if not m:
                continue  # hex dump lines
            tag, _, file, _, text = m.groups()
            self.assertIn(file, ours, line)
            seen[tag] = seen.get(tag, 0) + 1
            leaves += text.startswith("< leave ")
        for tag, count in seen.items():
            self.assertGreater(count, 0, f"no {tag} line in:\n{out[:2000]}")
        self.assertGreater(leaves, 20)

    def test_trace_alone_follows_every_fetch_to_the_end(self):
        # With TRACE alone the rows go straight into the host's buffer; the leave line of the last
        # fetch still says why it ended.
        fetched = []
        out = vh.capture_fd1(lambda: fetched.extend(self.session(0, con_log="1")), errors="replace")
        self.assertTrue(fetched)
        leaves = [line for line in out.splitlines() if "< leave Rows.Next " in line]
        self.assertEqual(len(leaves), len(fetched) + 1, out[-3000:])
        self.assertTrue(all(line.endswith(" err=<nil>") for line in leaves[:-1]), leaves)
        self.assertRegex(leaves[-1], r" err=\S")
        self.assertNotIn("err=<nil>", leaves[-1])
        # The column description asks each type question of each column, traced by name.
        for question in ("RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName", "RowsColumnTypeLength.ColumnTypeLength",
                         "RowsColumnTypeNullable.ColumnTypeNullable",
                         "RowsColumnTypePrecisionScale.ColumnTypePrecisionScale", "RowsColumnTypeScanType.ColumnTypeScanType"):
            for edge in ("> enter", "< leave"):
                self.assertIn(f"{edge} {question} col=0 ", out)


if __name__ == "__main__":
    unittest.main()
