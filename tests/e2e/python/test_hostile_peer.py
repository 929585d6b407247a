"""A bounded randomised run against a hostile network: a mutating proxy of our own on loopback
between the driver and the emulator changes one thing in the gateway's bytes per trial (a flipped
bit, a byte set to 00 or FF, a cut, injected or repeated bytes, a reset, a stall) during one of
these sessions after a VX2 logon:
- select: a SELECT of the demo table, its fetch and its close;
- bound: a table made, a bound row inserted, a batch of bound rows inserted, and a SELECT with a
  bound value fetched and closed;
- csv: a table made, a CSV file imported into it, and its rows read back;
- load: a table made, a batch loaded into it over two RushFill sessions, and its rows read back;
- export: a table made and filled, and its rows read back by an export over two sessions.
In the load and export sessions the one change falls on any one connection of the job (the
application's, the control, SQL, RushFill or export sessions'); in the others on the application's.
Every call must end within its time-outs plus a margin, the process must not crash, and a SELECT
that succeeds never returns more rows than it has, nor rows of another shape. Trials are seeded
("bound:N", "csv:N", "load:N" and "export:N" name a trial of those sessions, a plain number one of the select session);
a failing trial names its seed, and seeds that once failed stay in REGRESSION_SEEDS."""
import ctypes
import json
import os
import random
import socket
import struct
import tempfile
import threading
import time
import unittest

import vellamar_host as host
from bind_host import encode_rows
from request_host import Gateway, GatewayTestCase, decode_row
from vellamar_host import Slot

TRIALS = int(os.environ.get("VELLAMAR_HOSTILE_TRIALS", "300"))
# The trials of the sessions that bind values and import a file, from the same base seed.
SESSION_TRIALS = {"bound": int(os.environ.get("VELLAMAR_HOSTILE_BOUND_TRIALS", "80")),
                  "csv": int(os.environ.get("VELLAMAR_HOSTILE_CSV_TRIALS", "40")),
                  "load": int(os.environ.get("VELLAMAR_HOSTILE_LOAD_TRIALS", "40")),
                  "export": int(os.environ.get("VELLAMAR_HOSTILE_EXPORT_TRIALS", "40"))}
# The sessions whose change may fall on any connection of a bulk job.
BULK_SCENARIOS = ("load", "export")
BASE_SEED = int(os.environ.get("VELLAMAR_HOSTILE_SEED", "20261214"))
ONLY_SEED = os.environ.get("VELLAMAR_HOSTILE_ONLY")  # runs this one seed alone
# The scenarios this run takes: CI runs them as separate programs, side by side.
SCENARIOS = os.environ.get("VELLAMAR_HOSTILE_SCENARIOS", "select," + ",".join(SESSION_TRIALS)).split(",")
WORKERS = 12
# Seeds of trials that once failed; they run first, every time.
REGRESSION_SEEDS = [
    20261214051,  # repeated bytes: the Cancel reply announced a huge body, which was zero-filled whole
]
BOUND_ROWS = 20  # the batch's rows; with the single row, the rows the SELECT may return
CSV_ROWS = 50
BULK_ROWS = 40

TIMEOUT = 3  # logon_timeout and request_timeout, seconds
MARGIN = 4.0  # scheduling under the sanitizers, never a second wait
# The longest each call may take: a logon whose connection was lost is opened again (three
# attempts); a request may wait for its reply and then for its Abort's.
LIMITS = {"create": 3 * TIMEOUT + MARGIN, "query": 2 * TIMEOUT + MARGIN, "fetch": TIMEOUT + MARGIN,
          "close_rows": TIMEOUT + MARGIN, "close": TIMEOUT + MARGIN}
# A bulk job's request logs its sessions on (each as a logon is, with its attempts) and may wait for
# one of them; a failed step then closes the job's sessions within one more time-out.
BULK_LIMITS = {"create": 3 * TIMEOUT + MARGIN, "query": 4 * TIMEOUT + MARGIN, "fetch": 2 * TIMEOUT + MARGIN,
               "close_rows": 2 * TIMEOUT + MARGIN, "close": 2 * TIMEOUT + MARGIN}
MUTATIONS = ["flip", "zero", "ff", "cut", "inject", "repeat", "reset", "stall"]


def scenario_of(seed):
    """The session a seed names, and the number that seeds its random choices."""
    if isinstance(seed, str):
        scenario, _, number = seed.partition(":")
        return scenario, int(number)
    return "select", seed


class MutatingProxy:
    """Forwards one client's connections to the gateway; the gateway bytes of the `target`-th
    connection (from 0, in the order they were accepted) get one mutation at `offset`. The others
    (a retried logon, a bulk job's other sessions) pass unchanged."""

    def __init__(self, target_port, rng, mutation, offset, target=0):
        self.target_port = target_port
        self.target = target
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
                index = self.connections
                self.connections += 1
            for t in (threading.Thread(target=self.pump, args=(client, server, None), daemon=True),
                      threading.Thread(target=self.pump, args=(server, client, index), daemon=True)):
                self.threads.append(t)
                t.start()

    def pump(self, src, dst, index):
        """Forwards `src` to `dst`; the gateway's bytes of connection `index` (None: the client's
        bytes) get the mutation when it is the target."""
        position = 0
        done = index != self.target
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


class HostilePeer(GatewayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A bulk load needs the statement information the plain emulator does not report.
        cls.bulk_gateway = Gateway("--sip") if set(SCENARIOS) & set(BULK_SCENARIOS) else None
        cls.tmp = tempfile.TemporaryDirectory()
        cls.csv_path = os.path.join(cls.tmp.name, "rows.csv")
        with open(cls.csv_path, "w") as f:
            f.write("k,v\n" + "".join(f"{k},csv row {k}\n" for k in range(CSV_ROWS)))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.bulk_gateway:
            cls.bulk_gateway.stop()
        cls.tmp.cleanup()

    def port_for(self, scenario):
        return (self.bulk_gateway if scenario in BULK_SCENARIOS else self.gateway).port

    def params(self, port):
        return json.dumps({"host": "127.0.0.1", "dbs_port": str(port), "cop": "false", "sslmode": "DISABLE",
                           "logmech": "VX2", "user": "guest", "password": "please",
                           "logon_timeout": str(TIMEOUT), "request_timeout": str(TIMEOUT),
                           "connect_timeout": "3000"}).encode()

    def session(self, port, calls, scenario="select", name="t", shapes=None):
        """A logon, the requests of `scenario`, and the logoff; returns the rows its last SELECT
        read (None when a step failed before). Each call's duration goes into `calls`, and what a
        successful SELECT returned that it could not have into `shapes`."""
        lib = self.lib
        err = Slot()

        def timed(call, fn):
            start = time.monotonic()
            try:
                return fn()
            finally:
                calls.append((call, time.monotonic() - start))
                if ONLY_SEED and err.value.value:
                    text = ctypes.string_at(err.value.value).decode("utf-8", "replace")
                    print(call, round(time.monotonic() - start, 2), "\n".join(
                        line for line in text.splitlines() if not line.startswith(" at ")))

        def request(sql, data=b"Z"):
            """Runs one request; its rows handle, or None when it failed."""
            rows, bind = ctypes.c_uint64(0), ctypes.create_string_buffer(data, len(data))
            timed("query", lambda: lib.libCreateRows(0, handle.value, sql.encode(), len(data), bind, err.ref,
                                                     ctypes.byref(rows)))
            return None if err.take(lib) else rows.value

        def read(rows):
            """Fetches every row, then closes the rows; the rows read, or None when a fetch failed."""
            rows_read, failed = [], False
            while True:
                size, buf = ctypes.c_int32(0), ctypes.c_void_p()
                timed("fetch", lambda: lib.libFetchRow(0, rows, err.ref, ctypes.byref(size), ctypes.byref(buf)))
                if err.take(lib):
                    failed = True
                    break
                if not buf.value:
                    break
                raw = host.take_bytes(lib, buf.value, size.value)
                try:
                    rows_read.append(decode_row(raw))
                except ValueError:  # a changed value need not be valid text
                    rows_read.append(raw)
            timed("close_rows", lambda: lib.libCloseRows(0, rows, err.ref))
            err.take(lib)
            return None if failed else rows_read

        def run(sql, data=b"Z"):
            rows = request(sql, data)
            if rows is None:
                return False
            timed("close_rows", lambda: lib.libCloseRows(0, rows, err.ref))
            return not err.take(lib)

        def select(sql, data, most, columns):
            rows = request(sql, data)
            got = None if rows is None else read(rows)
            if got is not None and shapes is not None:
                if len(got) > most:
                    shapes.append(f"{len(got)} rows of at most {most}")
                shapes.extend(f"a row of {len(r)} values" for r in got if isinstance(r, list) and len(r) != columns)
            return got

        handle = ctypes.c_uint64(0)
        timed("create", lambda: lib.libCreateConnection(0, b"20.0.13", self.params(port), err.ref, ctypes.byref(handle)))
        if err.take(lib):
            return None
        try:
            if scenario == "select":
                rows = request("SELECT * FROM demo")
                return None if rows is None else read(rows)
            table = f"hostile_{name}"
            if not run(f"CREATE TABLE {table} (k INTEGER, v VARCHAR(20))"):
                return None
            if scenario in BULK_SCENARIOS:
                rows = encode_rows([[k, f"row {k}"] for k in range(BULK_ROWS)])
                insert = f"INSERT INTO {table} VALUES (?, ?)"
                query = f"SELECT k, v FROM {table} ORDER BY k"
                if scenario == "load":
                    run("{fn vellamar_require_rushfill}{fn vellamar_sessions(2)}" + insert, rows)
                    return select(query, b"Z", BULK_ROWS, 2)
                if not run(insert, rows):
                    return None
                return select("{fn vellamar_require_rushoutput}{fn vellamar_sessions(2)}" + query, b"Z", BULK_ROWS, 2)
            if scenario == "bound":
                run(f"INSERT INTO {table} VALUES (?, ?)", encode_rows([[0, "zero"]]))
                run(f"INSERT INTO {table} VALUES (?, ?)", encode_rows([[k, f"row {k}"] for k in range(1, BOUND_ROWS + 1)]))
                return select(f"SELECT k, v FROM {table} WHERE k >= ? ORDER BY k", encode_rows([[0]]), BOUND_ROWS + 1, 2)
            run("{fn vellamar_read_csv(" + self.csv_path + ")}" + f"INSERT INTO {table} VALUES (?, ?)")
            return select(f"SELECT k, v FROM {table} ORDER BY k", b"Z", CSV_ROWS, 2)
        finally:
            timed("close", lambda: lib.libCloseConnection(0, handle.value, err.ref))
            err.take(lib)

    def measure_stream(self, scenario="select"):
        """The bytes the gateway sends on each connection of one clean session (in the order the
        connections were made), so that offsets fall inside them."""
        # A loaded machine may take longer than the time-outs for a clean logon now and then.
        rows = None
        expected = {"select": 8, "bound": BOUND_ROWS + 1, "csv": CSV_ROWS, "load": BULK_ROWS, "export": BULK_ROWS}[scenario]
        for attempt in range(5):
            proxy = MutatingProxy(self.port_for(scenario), random.Random(0), "flip", 1 << 40)
            try:
                rows = self.session(proxy.port, [], scenario, f"clean_{scenario}_{attempt}")
            finally:
                proxy.stop()
            if rows is not None:
                break
        self.assertEqual(len(rows or []), expected, scenario)
        counter = {}
        counting_lock = threading.Lock()
        proxy = MutatingProxy(self.port_for(scenario), random.Random(0), "flip", 1 << 40)
        original = proxy.pump

        def counting(src, dst, index):
            if index is None:
                return original(src, dst, index)
            # Count what the gateway sends while forwarding it unchanged.
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    with counting_lock:
                        counter[index] = counter.get(index, 0) + len(data)
                    dst.sendall(data)
            except OSError:
                pass

        proxy.pump = counting
        try:
            for attempt in range(5):
                with counting_lock:
                    counter.clear()
                    base = proxy.connections
                if self.session(proxy.port, [], scenario, f"count_{scenario}_{attempt}") is not None:
                    break
        finally:
            proxy.stop()
        with counting_lock:
            return [counter.get(i, 0) for i in range(base, proxy.connections)]

    def trial(self, seed, lengths):
        scenario, number = scenario_of(seed)
        rng = random.Random(number)
        mutation = rng.choice(MUTATIONS)
        streams = lengths[scenario]
        target = rng.randrange(len(streams)) if scenario in BULK_SCENARIOS else 0
        offset = rng.randrange(streams[target])
        proxy = MutatingProxy(self.port_for(scenario), rng, mutation, offset, target)
        calls, shapes = [], []
        try:
            self.session(proxy.port, calls, scenario, f"{scenario}_{number}", shapes)
        finally:
            proxy.stop()
        limits = BULK_LIMITS if scenario in BULK_SCENARIOS else LIMITS
        slow = [(name, round(took, 2)) for name, took in calls if took > limits[name]]
        problems = ([f"calls over their limits {slow}"] if slow else []) + shapes
        return f"seed {seed} ({mutation} at {offset} of connection {target}): {'; '.join(problems)}" if problems else None

    def test_mutated_gateway_bytes_never_hang_or_crash(self):
        lengths = {scenario: self.measure_stream(scenario) for scenario in ("select", *SESSION_TRIALS)
                   if scenario in SCENARIOS or ONLY_SEED}
        for scenario, streams in lengths.items():
            self.assertGreater(streams[0], 1000, scenario)
        selects = REGRESSION_SEEDS + [BASE_SEED * 1000 + i for i in range(TRIALS)] if "select" in SCENARIOS else []
        seeds = [ONLY_SEED if ":" in ONLY_SEED else int(ONLY_SEED)] if ONLY_SEED else (
            selects + [f"{scenario}:{BASE_SEED * 1000 + i}" for scenario, n in SESSION_TRIALS.items()
                       if scenario in SCENARIOS for i in range(n)])
        self.assertTrue(seeds, f"no trials for the scenarios {SCENARIOS}")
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
                    outcome = self.trial(seed, lengths)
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
        deadline = time.monotonic() + (len(seeds) / WORKERS + 2) * sum(BULK_LIMITS.values())
        for t in threads:
            t.join(timeout=max(0, deadline - time.monotonic()))
        hung = [seed for seed, done in finished_by.items() if done is None]
        self.assertEqual(hung, [], f"trials that never ended: {hung}")
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
