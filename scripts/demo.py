"""Calls libvellamarsql.so through its C interface, the way the Python binding does."""
import ctypes
import json
import struct
import subprocess
import sys

lib = ctypes.CDLL(sys.argv[1])
void_pp = ctypes.POINTER(ctypes.c_void_p)
lib.libCombineJSON.argtypes = [ctypes.c_char_p, ctypes.c_char_p, void_pp, void_pp]
lib.libParseParams.argtypes = [ctypes.c_char_p, void_pp, ctypes.POINTER(ctypes.c_uint64)]
lib.libGetRandomBytes.argtypes = [ctypes.c_uint64, ctypes.c_int32, void_pp, void_pp]
lib.libFreePointer.argtypes = [ctypes.c_uint64, ctypes.c_void_p]
for fn in (lib.libCombineJSON, lib.libParseParams, lib.libGetRandomBytes, lib.libFreePointer):
    fn.restype = None


def take_text(address):
    """Copies a library-owned text and releases it with libFreePointer."""
    if not address:
        return None
    text = ctypes.string_at(address).decode("utf-8", "replace")
    lib.libFreePointer(0, address)
    return text


def log_bits_text(bits):
    names = [name for bit, name in ((1, "TRACE"), (2, "DEBUG"), (4, "DUMP"), (8, "TIMING")) if bits & bit]
    return f"{bits} ({', '.join(names) if names else 'none'})"


print("== Combine two JSON texts (second one wins, keys sorted, compact)")
first = b'{"host":"127.0.0.1","user":"guest","tmode":"ANSI","extra":{"a":"1"}}'
second = b'{"log":"8","password":"secret","extra":{"b":"2"},"note":"<x & y>"}'
err, combined = ctypes.c_void_p(), ctypes.c_void_p()
lib.libCombineJSON(first, second, ctypes.byref(err), ctypes.byref(combined))
print("  first   :", first.decode())
print("  second  :", second.decode())
print("  combined:", take_text(combined.value) or "error: " + take_text(err.value))

err, combined = ctypes.c_void_p(), ctypes.c_void_p()
lib.libCombineJSON(b"[1,2]", b"{}", ctypes.byref(err), ctypes.byref(combined))
print("  a list instead of an object fails with:", take_text(err.value))

print("== Parse connection parameters")
for params in (b'{"host":"127.0.0.1","log":"9"}', b'{"host":'):
    err, log = ctypes.c_void_p(), ctypes.c_uint64(0)
    lib.libParseParams(params, ctypes.byref(err), ctypes.byref(log))
    message = take_text(err.value)
    outcome = ("error: " + message.splitlines()[0]) if message else "log bits " + log_bits_text(log.value)
    print(f"  {params.decode():35} -> {outcome}")

print("== Random bytes")
err, buf = ctypes.c_void_p(), ctypes.c_void_p()
lib.libGetRandomBytes(0, 16, ctypes.byref(err), ctypes.byref(buf))
print("  16 bytes:", ctypes.string_at(buf.value, 16).hex())
lib.libFreePointer(0, buf.value)


if len(sys.argv) > 2:
    for name, args in {
        "libCreateConnection": [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p, void_pp, ctypes.POINTER(ctypes.c_uint64)],
        "libCloseConnection": [ctypes.c_uint64, ctypes.c_uint64, void_pp],
        "libCreateRows": [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p, void_pp,
                          ctypes.POINTER(ctypes.c_uint64)],
        "libFetchRow": [ctypes.c_uint64, ctypes.c_uint64, void_pp, ctypes.POINTER(ctypes.c_int32), void_pp],
        "libCloseRows": [ctypes.c_uint64, ctypes.c_uint64, void_pp],
    }.items():
        getattr(lib, name).argtypes = args
        getattr(lib, name).restype = None

    def decode_row(buf):
        """The values of one big-endian tagged row."""
        values, i = [], 0
        while i < len(buf) and buf[i:i + 1] != b"Z":
            tag = chr(buf[i])
            i += 1
            if tag == "N":
                values.append(None)
            elif tag == "I":
                values.append(struct.unpack(">i", buf[i:i + 4])[0])
                i += 4
            elif tag in "LD":
                values.append(struct.unpack(">q" if tag == "L" else ">d", buf[i:i + 8])[0])
                i += 8
            else:
                n = struct.unpack(">q", buf[i:i + 8])[0]
                values.append(buf[i + 8:i + 8 + n].decode("utf-8", "replace"))
                i += 8 + n
        return values

    print("== A query against the gateway emulator")
    gateway = subprocess.Popen([sys.argv[2], "--port", "0", "--address", "127.0.0.1"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        port = gateway.stdout.readline().strip()
        # The emulator's user table knows "guest"; the VX2 key exchange protects the Connect.
        params = json.dumps({"host": "127.0.0.1", "logmech": "VX2", "user": "guest", "password": "please",
                             "cop": "false", "sslmode": "DISABLE", "dbs_port": port}).encode()
        err, con = ctypes.c_void_p(), ctypes.c_uint64(0)
        lib.libCreateConnection(0, b"20.0.13", params, ctypes.byref(err), ctypes.byref(con))
        if err.value:
            sys.exit("connection failed: " + take_text(err.value))
        print(f"  logged on to 127.0.0.1:{port} as guest (logmech VX2)")
        sql = b"SELECT id, big, ratio, amount, name, day, stamp FROM demo"
        err, rows = ctypes.c_void_p(), ctypes.c_uint64(0)
        lib.libCreateRows(0, con.value, sql, 1, ctypes.create_string_buffer(b"Z", 1), ctypes.byref(err), ctypes.byref(rows))
        if err.value:
            sys.exit("query failed: " + take_text(err.value))
        print("  " + sql.decode())
        while True:
            err, size, buf = ctypes.c_void_p(), ctypes.c_int32(0), ctypes.c_void_p()
            lib.libFetchRow(0, rows.value, ctypes.byref(err), ctypes.byref(size), ctypes.byref(buf))
            if err.value:
                sys.exit("fetch failed: " + take_text(err.value))
            if not buf.value:
                break
            data = ctypes.string_at(buf.value, size.value)
            lib.libFreePointer(0, buf.value)
            print("   ", decode_row(data))
        err = ctypes.c_void_p()
        lib.libCloseRows(0, rows.value, ctypes.byref(err))
        lib.libCloseConnection(0, con.value, ctypes.byref(err))
        print("  closed")
    finally:
        gateway.stdin.close()
        gateway.wait(timeout=10)
        gateway.stdout.close()
