"""A bounded randomised run against a hostile network: a mutating proxy of our own on loopback
between the driver and the emulator changes one thing in the gateway's bytes per trial (a flipped
bit, a byte set to 00 or FF, a cut, injected or repeated bytes, a reset, a stall) during a VX2
logon, a SELECT of the demo table, its fetch and its close. Every call must end within its
time-outs plus a margin, and the process must not crash. Trials are seeded; a failing trial names
its seed, and seeds that once failed stay in REGRESSION_SEEDS."""
import ctypes
import json
import os
import random
import socket
import struct
import threading
import time
import unittest

import vellamar_host as host
from request_host import Gateway, decode_row
from vellamar_host import Slot

TRIALS = int(os.environ.get("VELLAMAR_HOSTILE_TRIALS", "300"))
BASE_SEED = int(os.environ.get("VELLAMAR_HOSTILE_SEED", "20261214"))
ONLY_SEED = os.environ.get("VELLAMAR_HOSTILE_ONLY")  # runs this one seed alone
WORKERS = 12
# Seeds of trials that once failed; they run first, every time.
REGRESSION_SEEDS = [
    20261214051,  # repeated bytes: the Cancel reply announced a huge body, which was zero-filled whole
]

TIMEOUT = 3  # logon_timeout and request_timeout, seconds
MARGIN = 4.0  # scheduling under the sanitizers, never a second wait
# The longest each call may take: a logon whose connection was lost is opened again (three
# attempts); a request may wait for its reply and then for its Abort's.
LIMITS = {"create": 3 * TIMEOUT + MARGIN, "query": 2 * TIMEOUT + MARGIN, "fetch": TIMEOUT + MARGIN,
          "close_rows": TIMEOUT + MARGIN, "close": TIMEOUT + MARGIN}
MUTATIONS = ["flip", "zero", "ff", "cut", "inject", "repeat", "reset", "stall"]


class MutatingProxy:
    """Forwards one client's connections to the gateway; the first connection's gateway bytes get
    one mutation at `offset`. Later connections (a retried logon) pass unchanged."""

    def __init__(self, target_port, rng, mutation, offset):
        self.target_port = target_port
        self.rng = rng
        self.mutation = mutation
        self.offset = offset
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.threads = []
        self.lock = threading.Lock()
        self.connections = 0
        self.stopping = False
        self.accepter = threading.Thread(target=self.accept_loop, daemon=True)
        self.accepter.start()

    def accept_loop(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            with self.lock:
                self.sockets += [client, server]
                first = self.connections == 0
                self.connections += 1
            for t in (threading.Thread(target=self.pump, args=(client, server, None), daemon=True),
                      threading.Thread(target=self.pump, args=(server, client, first), daemon=True)):
                self.threads.append(t)
                t.start()

    def pump(self, src, dst, mutate):
        position = 0
        done = not mutate
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                if not done and position + len(data) > self.offset:
                    at = self.offset - position
                    done = True
                    if not self.apply(data, at, src, dst):
                        return
                    position += len(data)
                    continue
                position += len(data)
                dst.sendall(data)
        except OSError:
            pass

    def apply(self, data, at, src, dst):
        """Sends `data` with the mutation at `at`; False when the stream ends here."""
        rng, kind = self.rng, self.mutation
        if kind in ("flip", "zero", "ff"):
            b = bytearray(data)
            b[at] = b[at] ^ (1 << rng.randrange(8)) if kind == "flip" else (0 if kind == "zero" else 0xFF)
            dst.sendall(bytes(b))
            return True
        if kind == "inject":
            dst.sendall(data[:at] + bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))) + data[at:])
            return True
        if kind == "repeat":
            n = rng.randint(1, 200)
            dst.sendall(data[:at + n] + data[at:at + n] + data[at + n:])
            return True
        dst.sendall(data[:at])
        if kind == "cut":
            dst.shutdown(socket.SHUT_WR)
            src.close()
        elif kind == "reset":
            dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            dst.close()
            src.close()
        # "stall": nothing more is forwarded; the connection stays open until the driver ends it.
        return False

    def stop(self):
        self.stopping = True
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
        for t in self.threads:
            t.join(timeout=5)
        self.accepter.join(timeout=5)


class HostilePeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = host.load()
        cls.gateway = Gateway()
        cls.stream_length = None

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def params(self, port):
        return json.dumps({"host": "127.0.0.1", "dbs_port": str(port), "cop": "false", "sslmode": "DISABLE",
                           "logmech": "VX2", "user": "guest", "password": "please",
                           "logon_timeout": str(TIMEOUT), "request_timeout": str(TIMEOUT),
                           "connect_timeout": "3000"}).encode()

    def session(self, port, calls):
        """A logon, the SELECT, its fetch and close, and the logoff; returns the rows read. Each
        call's duration goes into `calls`."""
        lib = self.lib

        def timed(name, fn):
            start = time.monotonic()
            try:
                return fn()
            finally:
                calls.append((name, time.monotonic() - start))
                if ONLY_SEED and err.value.value:
                    text = ctypes.string_at(err.value.value).decode("utf-8", "replace")
                    print(name, round(time.monotonic() - start, 2), "\n".join(
                        line for line in text.splitlines() if not line.startswith(" at ")))

        err, handle = Slot(), ctypes.c_uint64(0)
        timed("create", lambda: lib.libCreateConnection(0, b"20.0.13", self.params(port), err.ref, ctypes.byref(handle)))
        if err.take(lib):
            return None
        rows_read = []
        try:
            rows, bind = ctypes.c_uint64(0), ctypes.create_string_buffer(b"Z", 1)
            timed("query", lambda: lib.libCreateRows(0, handle.value, b"SELECT * FROM demo", 1, bind, err.ref,
                                                     ctypes.byref(rows)))
            if err.take(lib):
                return None
            while True:
                size, buf = ctypes.c_int32(0), ctypes.c_void_p()
                timed("fetch", lambda: lib.libFetchRow(0, rows.value, err.ref, ctypes.byref(size), ctypes.byref(buf)))
                if err.take(lib) or not buf.value:
                    break
                raw = host.take_bytes(lib, buf.value, size.value)
                try:
                    rows_read.append(decode_row(raw))
                except ValueError:  # a changed value need not be valid text
                    rows_read.append(raw)
            timed("close_rows", lambda: lib.libCloseRows(0, rows.value, err.ref))
            err.take(lib)
        finally:
            timed("close", lambda: lib.libCloseConnection(0, handle.value, err.ref))
            err.take(lib)
        return rows_read

    def measure_stream(self):
        """The bytes the gateway sends in one clean session, so that offsets fall inside it."""
        # A loaded machine may take longer than the time-outs for a clean logon now and then.
        rows = None
        for _ in range(5):
            proxy = MutatingProxy(self.gateway.port, random.Random(0), "flip", 1 << 40)
            try:
                rows = self.session(proxy.port, [])
            finally:
                proxy.stop()
            if rows is not None:
                break
        self.assertEqual(len(rows or []), 8)
        counter = {"n": 0}
        proxy = MutatingProxy(self.gateway.port, random.Random(0), "flip", 1 << 40)
        original = proxy.pump

        def counting(src, dst, mutate):
            if mutate is None:
                return original(src, dst, mutate)
            # Count what the gateway sends while forwarding it unchanged.
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    counter["n"] += len(data)
                    dst.sendall(data)
            except OSError:
                pass

        proxy.pump = counting
        try:
            for _ in range(5):
                counter["n"] = 0
                if self.session(proxy.port, []) is not None:
                    break
        finally:
            proxy.stop()
        return counter["n"]

    def trial(self, seed, length):
        rng = random.Random(seed)
        mutation = rng.choice(MUTATIONS)
        offset = rng.randrange(length)
        proxy = MutatingProxy(self.gateway.port, rng, mutation, offset)
        calls = []
        try:
            self.session(proxy.port, calls)
        finally:
            proxy.stop()
        slow = [(name, round(took, 2)) for name, took in calls if took > LIMITS[name]]
        return f"seed {seed} ({mutation} at {offset}): calls over their limits {slow}" if slow else None

    def test_mutated_gateway_bytes_never_hang_or_crash(self):
        length = self.measure_stream()
        self.assertGreater(length, 1000)
        seeds = [int(ONLY_SEED)] if ONLY_SEED else REGRESSION_SEEDS + [BASE_SEED * 1000 + i for i in range(TRIALS)]
        failures, hung = [], []
        lock = threading.Lock()
        pending = list(reversed(seeds))
        finished_by = {}

        def worker():
            while True:
                with lock:
                    if not pending:
                        return
                    seed = pending.pop()
                    finished_by[seed] = None
                try:
                    outcome = self.trial(seed, length)
                except Exception as e:  # the trial's own machinery failed: report, never hide
                    outcome = f"seed {seed}: {type(e).__name__}: {e}"
                with lock:
                    finished_by[seed] = True
                    if outcome:
                        failures.append(outcome)

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        # Every trial's calls end within their limits, so the whole run ends within this.
        deadline = time.monotonic() + (len(seeds) / WORKERS + 2) * sum(LIMITS.values())
        for t in threads:
            t.join(timeout=max(0, deadline - time.monotonic()))
        hung = [seed for seed, done in finished_by.items() if done is None]
        self.assertEqual(hung, [], f"trials that never ended: {hung}")
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
