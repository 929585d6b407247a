"""The C interface from Python with ctypes (the lib* family, big-endian tagged values): connects,
creates a table, inserts three bound rows in one request and fetches them back.

    VELLAMAR_LIB=/path/to/libvellamarsql.so VELLAMAR_CONNECT='{"host": "...", ...}' python3 example.py
"""
import ctypes
import os
import struct

lib = ctypes.CDLL(os.environ["VELLAMAR_LIB"])
u64, i32, vp, cp, P = ctypes.c_uint64, ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER
for name, argtypes in {
    "libCreateConnection": [u64, cp, cp, P(vp), P(u64)],
    "libCreateRows": [u64, u64, cp, u64, vp, P(vp), P(u64)],
    "libFetchRow": [u64, u64, P(vp), P(i32), P(vp)],
    "libCloseRows": [u64, u64, P(vp)],
    "libCloseConnection": [u64, u64, P(vp)],
    "libFreePointer": [u64, vp],
}.items():
    getattr(lib, name).argtypes = argtypes
    getattr(lib, name).restype = None


def check(error):
    """Raises the library's error text, if the slot holds one; the text is ours to free."""
    if error.value:
        text = ctypes.string_at(error.value).decode()
        lib.libFreePointer(0, error.value)
        raise RuntimeError(text)


def encode(rows):
    """Bind values: None is N, an int I (4 bytes), a str S, a (tag, text) pair that typed tag."""
    out = b""
    for row in rows:
        for v in row:
            if v is None:
                out += b"N"
            elif isinstance(v, int):
                out += b"I" + struct.pack(">i", v)
            else:
                tag, text = v if isinstance(v, tuple) else ("S", v)
                out += tag.encode() + struct.pack(">q", len(text.encode())) + text.encode()
        out += b"Z"
    return out + b"Z"


def decode(row):
    """One fetched row: its values up to the closing Z."""
    values, i = [], 0
    while row[i:i + 1] != b"Z":
        tag, i = row[i:i + 1], i + 1
        if tag == b"N":
            values.append(None)
        elif tag == b"I":
            values.append(struct.unpack(">i", row[i:i + 4])[0])
            i += 4
        elif tag in (b"L", b"D"):
            values.append(struct.unpack(">q" if tag == b"L" else ">d", row[i:i + 8])[0])
            i += 8
        else:  # S M U V W X Y B: an 8-byte length, then the bytes
            n = struct.unpack(">q", row[i:i + 8])[0]
            values.append(row[i + 8:i + 8 + n].decode())
            i += 8 + n
    return values


def request(con, sql, rows=()):
    """Runs one request with its bind rows; returns the rows handle."""
    values = encode(rows)
    error, handle = vp(), u64()
    lib.libCreateRows(0, con, sql.encode(), len(values), values, ctypes.byref(error), ctypes.byref(handle))
    check(error)
    return handle.value


def close_rows(handle):
    error = vp()
    lib.libCloseRows(0, handle, ctypes.byref(error))
    check(error)


error, con = vp(), u64()
lib.libCreateConnection(0, b"20.0.13", os.environ["VELLAMAR_CONNECT"].encode(), ctypes.byref(error), ctypes.byref(con))
check(error)
close_rows(request(con, "CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DECIMAL(6,2), picked DATE)"))
close_rows(request(con, "INSERT INTO fruit VALUES (?, ?, ?, ?)", [
    (1, "apple", ("M", "1.5"), ("U", "2024-01-31")),
    (2, "pear", None, ("U", "2024-02-29")),
    (3, "plum", ("M", "12.25"), None),
]))
rows = request(con, "SELECT id, name, price, picked FROM fruit ORDER BY id")
while True:
    error, size, row = vp(), i32(), vp()
    lib.libFetchRow(0, rows, ctypes.byref(error), ctypes.byref(size), ctypes.byref(row))
    check(error)
    if not row.value:  # no more rows in this result set
        break
    values = decode(ctypes.string_at(row.value, size.value))
    lib.libFreePointer(0, row.value)
    print(" | ".join("NULL" if v is None else str(v) for v in values))
close_rows(rows)
error = vp()
lib.libCloseConnection(0, con, ctypes.byref(error))
check(error)
