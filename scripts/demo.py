"""Calls libvellamarsql.so through its C interface, the way the Python binding does."""
import ctypes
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
