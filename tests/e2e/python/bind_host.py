"""Bind buffers of the by-value family (big-endian tagged values) and requests that carry them."""
import ctypes
import struct

from request_host import Connection, Gateway
from vellamar_host import Slot


class Typed:
    """A value the host sends with a typed tag: M number, U date, V time, W time with zone,
    X timestamp, Y timestamp with zone."""

    def __init__(self, tag, text):
        self.tag, self.text = tag, text


def encode_value(v):
    if v is None:
        return b"N"
    if isinstance(v, bool):
        raise TypeError("bool has no tag")
    if isinstance(v, Typed):
        data = v.text.encode()
        return v.tag.encode() + struct.pack(">q", len(data)) + data
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return b"I" + struct.pack(">i", v)
        return b"L" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"D" + struct.pack(">d", v)
    if isinstance(v, str):
        data = v.encode()
        return b"S" + struct.pack(">q", len(data)) + data
    if isinstance(v, (bytes, bytearray)):
        return b"B" + struct.pack(">q", len(v)) + bytes(v)
    raise TypeError(type(v))


def long_value(v):
    """A 64-bit integer tag even for a small number."""
    return b"L" + struct.pack(">q", v)


class Raw:
    """Bytes put into the buffer as they are."""

    def __init__(self, data):
        self.data = data


def encode_rows(rows):
    out = []
    for row in rows:
        out.extend(v.data if isinstance(v, Raw) else encode_value(v) for v in row)
        out.append(b"Z")
    out.append(b"Z")
    return b"".join(out)


class BindConnection(Connection):
    def execute(self, sql, row=None, raw=None, length=None):
        """libCreateRows with one row of values (or a raw buffer); returns the rows handle."""
        data = raw if raw is not None else encode_rows([row] if row is not None else [])
        buf = ctypes.create_string_buffer(data, len(data))
        err = Slot()
        rows = ctypes.c_uint64(0)
        self.lib.libCreateRows(0, self.handle, sql.encode(), len(data) if length is None else length, buf, err.ref,
                               ctypes.byref(rows))
        text = err.take(self.lib)
        if text:
            raise RuntimeError(text)
        return rows.value

    def run(self, sql, row=None):
        rows = self.execute(sql, row)
        self.close_rows(rows)

    def select(self, sql, row=None):
        rows = self.execute(sql, row)
        out = self.fetch_all(rows)
        self.close_rows(rows)
        return out

    def cancel(self):
        err = Slot()
        self.lib.libCancelRequest(0, self.handle, err.ref)
        return err.take(self.lib)


class BindGateway(Gateway):
    """The emulator program with its listings of what it received."""

    def listing(self, command):
        """The lines of a listing ("requests", "elicited", "aborts"), each a dict of its fields."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.proc.stdout.readline().rstrip("\n")
            if line == "end" or line == "":
                return out
            kind, _, rest = line.partition(" ")
            if command == "requests":
                out.append({"text": rest})
            else:
                out.append(dict(item.split("=", 1) for item in rest.split(" ") if "=" in item))

    def received(self):
        return int(self.stats()["received"])
