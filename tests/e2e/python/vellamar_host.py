"""Loads libvellamarsql.so the way the Python binding does and gives typed access to its exports.

Later tests reuse this: `load()` returns the library with argument types set for every export of
the by-value and JavaScript families, and `take_text` / `take_bytes` copy a library allocation and
release it with libFreePointer.
"""
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import time

c_uint64_p = ctypes.POINTER(ctypes.c_uint64)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int64_p = ctypes.POINTER(ctypes.c_int64)
c_uint16_p = ctypes.POINTER(ctypes.c_uint16)
c_void_pp = ctypes.POINTER(ctypes.c_void_p)
u64, i32, i64, vp, cp = ctypes.c_uint64, ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p, ctypes.c_char_p

# Texts come back as void* so that the caller keeps the address to free.
BY_VALUE = {
    "libGetRandomBytes": [u64, i32, c_void_pp, c_void_pp],
    "libCombineJSON": [cp, cp, c_void_pp, c_void_pp],
    "libParseParams": [cp, c_void_pp, c_uint64_p],
    "libCreateConnection": [u64, cp, cp, c_void_pp, c_uint64_p],
    "libCloseConnection": [u64, u64, c_void_pp],
    "libPingConnection": [u64, u64, c_int32_p],
    "libCancelRequest": [u64, u64, c_void_pp],
    "libCreateRows": [u64, u64, cp, u64, vp, c_void_pp, c_uint64_p],
    "libResultMetaData": [u64, u64, c_void_pp, c_uint64_p, c_uint16_p, c_void_pp, c_int32_p, c_void_pp],
    "libResultPOSIXlt": [u64, u64, c_void_pp, c_int32_p],
    "libFetchRow": [u64, u64, c_void_pp, c_int32_p, c_void_pp],
    "libNextResult": [u64, u64, c_void_pp, vp],
    "libCloseRows": [u64, u64, c_void_pp],
    "libFreePointer": [u64, vp],
    "jslibParseParams": [cp, c_void_pp, c_uint64_p],
    "jslibCreateConnection": [u64, cp, cp, c_void_pp, c_uint64_p],
    "jslibCloseConnection": [u64, u64, c_void_pp],
    "jslibPingConnection": [u64, u64, c_int32_p],
    "jslibCancelRequest": [u64, u64, c_void_pp],
    "jslibCreateRows": [u64, u64, cp, u64, vp, c_void_pp, c_uint64_p],
    "jslibResultMetaData": [u64, u64, c_void_pp, c_uint64_p, c_int32_p, c_void_pp],
    "jslibFetchRow": [u64, u64, c_void_pp, c_int64_p, c_void_pp, i64],
    "jslibNextResult": [u64, u64, c_void_pp, vp],
    "jslibCloseRows": [u64, u64, c_void_pp],
    "jslibFreePointer": [u64, vp],
}

EXPORTS = sorted(list(BY_VALUE) + [
    "rlibGetRandomBytes", "rlibCombineJSON", "rlibParseParams", "rlibCreateConnection",
    "rlibCloseConnection", "rlibPingConnection", "rlibCreateRows", "rlibResultMetaData",
    "rlibResultPOSIXlt", "rlibFetchRows", "rlibNextResult", "rlibCloseRows",
    "rlibFreeCharPointer", "rlibFreeRawPointer",
])


def library_path():
    return os.environ["VELLAMAR_LIB"]


# The exports whose first argument is the call's log bits, and those among them that take
# connection parameters as their third.
LOG_FIRST = {name for name, argtypes in BY_VALUE.items() if argtypes[0] is u64}
WITH_PARAMS = {"libCreateConnection", "jslibCreateConnection"}


class LoggedLibrary:
    """The library with the log bits of VELLAMAR_TEST_LOG added to every call's log bits and to the
    `log` parameter of every connection, so that the same tests run with the library's lines on
    (which go to standard output): whatever a test sees must not change with them."""

    def __init__(self, lib, bits):
        self._lib = lib
        self._bits = bits

    def __getattr__(self, name):
        fn = getattr(self._lib, name)
        if name not in LOG_FIRST:
            return fn
        bits = self._bits

        def logged(log, *args):
            log = (log.value if hasattr(log, "value") else log) | bits
            if name in WITH_PARAMS and len(args) >= 2:
                args = (args[0], with_log_parameter(args[1], bits), *args[2:])
            return fn(log, *args)

        setattr(self, name, logged)
        return logged


def with_log_parameter(params, bits):
    """Connection parameters (JSON bytes) with `bits` added to their `log` value; any other
    argument as it is, for the tests that pass what no parser takes."""
    try:
        parsed = json.loads(params)
    except (TypeError, ValueError):
        return params
    if not isinstance(parsed, dict):
        return params
    try:
        parsed["log"] = str(int(parsed.get("log", "0")) | bits)
    except (TypeError, ValueError):
        return params
    return json.dumps(parsed).encode()


def load(path=None):
    lib = ctypes.CDLL(path or library_path())
    for name, argtypes in BY_VALUE.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = None
    bits = int(os.environ.get("VELLAMAR_TEST_LOG", "0") or "0")
    return LoggedLibrary(lib, bits) if bits else lib


def take_bytes(lib, address, count):
    """Copies `count` bytes from a library allocation, then frees it."""
    if not address:
        return None
    data = ctypes.string_at(address, count)
    lib.libFreePointer(0, address)
    return data


def take_text(lib, address):
    """Copies a library text (NUL-terminated), then frees it; None for NULL."""
    if not address:
        return None
    text = ctypes.string_at(address)
    lib.libFreePointer(0, address)
    return text.decode("utf-8")


class Slot:
    """A host error or text slot: a void* that starts NULL."""

    def __init__(self):
        self.value = ctypes.c_void_p()

    @property
    def ref(self):
        return ctypes.byref(self.value)

    def take(self, lib):
        text = take_text(lib, self.value.value)
        self.value = ctypes.c_void_p()
        return text


def create_connection(lib, params, version=b"20.0.13"):
    """libCreateConnection with `params` (a dict or JSON bytes): (error text or None, handle)."""
    if isinstance(params, dict):
        params = json.dumps(params).encode()
    err = Slot()
    handle = ctypes.c_uint64(0)
    lib.libCreateConnection(0, version, params, err.ref, ctypes.byref(handle))
    return err.take(lib), handle.value


def close_connection(lib, handle):
    """libCloseConnection: the error text or None."""
    err = Slot()
    lib.libCloseConnection(0, handle, err.ref)
    return err.take(lib)


_LOGON_CHILD = r"""
import ctypes, sys
sys.path.insert(0, sys.argv[1])
import vellamar_host as host
lib = host.load()
err, handle = host.create_connection(lib, sys.argv[2].encode())
if err is None:
    host.close_connection(lib, handle)
sys.stdout.flush()
sys.stderr.write("RESULT " + ("OK" if err is None else "ERROR " + err.replace("\n", " | ")) + "\n")
"""


def logon_in_child(params, env=None, timeout=60):
    """Connects and closes again in a fresh Python process, so that its environment and standard
    output are its own: (error text with its lines joined by " | ", or None; what it printed)."""
    child = subprocess.run([sys.executable, "-c", _LOGON_CHILD, os.path.dirname(os.path.abspath(__file__)),
                            json.dumps(params)], capture_output=True, text=True, timeout=timeout,
                           env=os.environ if env is None else env)
    result = [l for l in child.stderr.splitlines() if l.startswith("RESULT ")]
    if not result:
        raise AssertionError("the logon child printed no result: " + child.stderr)
    outcome = result[-1][len("RESULT "):]
    return (None if outcome == "OK" else outcome[len("ERROR "):]), child.stdout


def capture_fd1(fn, errors="strict"):
    """Runs fn with file descriptor 1 redirected to a file; returns what was written."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as f:
        os.dup2(f.fileno(), 1)
        try:
            fn()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        f.seek(0)
        return f.read().decode(errors=errors)


def stop_process(proc):
    """Stops a program that serves until its standard input closes; kills it if it lingers."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()


class GatewayProcess:
    """One vellamar-gateway program on a port of its choosing; stopped by closing its standard input."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([os.environ["VELLAMAR_GATEWAY"], "--port", "0", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.proxy_port = int(self.proc.stdout.readline()) if "--connect-proxy" in args else None

    def stats(self):
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        return dict(item.split("=") for item in self.proc.stdout.readline().split())

    def exchanges(self):
        """The emulator's Start, Continue, Cancel and Abort messages in order, each a dict."""
        self.proc.stdin.write("exchanges\n")
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.proc.stdout.readline().rstrip("\n")
            if line in ("end", ""):
                return out
            m = re.match(r"(\w+) connection=(\d+) request=(\d+)(?: left=(\d+) text=(.*))?$", line)
            out.append({"kind": m.group(1), "connection": m.group(2), "request": m.group(3), "left": m.group(4),
                        "text": m.group(5)})

    def wait_all_closed(self, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            s = self.stats()
            if s["accepted"] == s["closed"] or time.monotonic() > end:
                return s

    def stop(self):
        stop_process(self.proc)
