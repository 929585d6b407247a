"""Calls libvellamarsql.so through its C interface, the way the Python binding does."""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
c_char_pp = ctypes.POINTER(ctypes.c_char_p)


def take_text(ptr):
    """Copies a library-owned text and releases it with libFreePointer."""
    if not ptr:
        return None
    text = ctypes.cast(ptr, ctypes.c_char_p).value.decode("utf-8", "replace")
    lib.libFreePointer(ctypes.c_uint64(0), ptr)
    return text


lib.libCombineJSON.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
lib.libParseParams.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_uint64)]
lib.libFreePointer.argtypes = [ctypes.c_uint64, ctypes.c_void_p]

err, combined = ctypes.c_void_p(), ctypes.c_void_p()
lib.libCombineJSON(b'{"host":"127.0.0.1","user":"guest"}', b'{"log":"8","password":"secret"}', ctypes.byref(err), ctypes.byref(combined))
print("combined parameters:", take_text(combined.value) or take_text(err.value))

err, log = ctypes.c_void_p(), ctypes.c_uint64(0)
lib.libParseParams(b'{"host":"127.0.0.1","log":"8"}', ctypes.byref(err), ctypes.byref(log))
message = take_text(err.value)
print("parsed parameters:", message if message else f"log bits {log.value}")
