'use strict';
// A SELECT through the JavaScript family against the emulator program: rows fetched in batches,
// typed values and NULLs, and the error text of a failing request.
const test = require('node:test');
const assert = require('node:assert');
const { koffi, takeText } = require('./vellamar_host.js');
const { fns, startGateway, stopGateway, decodeRows, connect } = require('./table_host.js');

function query(con, sql) {
  const err = [null];
  const rows = [0];
  fns.jslibCreateRows(0, con, sql, 1, Buffer.from('Z'), err, rows);
  const text = takeText(fns, err[0]);
  if (text) throw new Error(text);
  return rows[0];
}

function fetchAll(rows, batch) {
  const out = [];
  for (;;) {
    const err = [null];
    const size = [0];
    const ptr = [null];
    fns.jslibFetchRow(0, rows, err, size, ptr, batch);
    const text = takeText(fns, err[0]);
    if (text) throw new Error(text);
    if (!ptr[0]) return out;
    const bytes = Buffer.from(koffi.decode(ptr[0], 'uint8_t', Number(size[0])));
    fns.jslibFreePointer(0, ptr[0]);
    const got = decodeRows(bytes, { bytesAsText: true });
    if (got.length === 0) return out;
    out.push(...got);
  }
}

test('a SELECT reads rows in batches', async () => {
  const g = await startGateway();
  try {
    const con = connect(g.port);
    const rows = query(con, 'SELECT * FROM demo');
    const got = fetchAll(rows, 3);
    assert.strictEqual(got.length, 8);
    assert.deepStrictEqual(got[0], [1, 10000000000n, 1.5, '1.25', 'row 1', '2024-01-01', '2024-01-01 12:34:56.000000']);
    for (let i = 1; i < 8; ++i) assert.deepStrictEqual(got[i].map((v) => v === null), [0, 1, 2, 3, 4, 5, 6].map((c) => c === i - 1));
    const series = fetchAll(query(con, 'SELECT n FROM series(2500)'), 1000);
    assert.strictEqual(series.length, 2500);
    assert.strictEqual(series[2499][0], 2500);
    assert.throws(() => query(con, 'UPDATE nothing'), /\[Error 3706\]/);
    const err = [null];
    fns.jslibCloseConnection(0, con, err);
    assert.strictEqual(takeText(fns, err[0]), null);
  } finally {
    await stopGateway(g);
  }
});

// One batch call through jslibFetchRow: the number of rows it handed over and its error text.
function fetchBatch(rows, batch) {
  const err = [null];
  const size = [0];
  const ptr = [null];
  fns.jslibFetchRow(0, rows, err, size, ptr, batch);
  return batchOutcome(err, size, ptr);
}

function batchOutcome(err, size, ptr) {
  const text = takeText(fns, err[0]);
  if (!ptr[0]) return { rows: 0, error: text };
  const bytes = Buffer.from(koffi.decode(ptr[0], 'uint8_t', Number(size[0])));
  fns.jslibFreePointer(0, ptr[0]);
  return { rows: decodeRows(bytes).length, error: text };
}

// A cancel stops a result that is being read: from the host thread while a worker thread takes
// every row in one batch call, and between two batch calls. The call in flight may hand over the
// rows it took; every later call yields none and no error, and the connection goes on.
test('a cancel stops a result read on a worker thread or between batches', async () => {
  const g = await startGateway();
  try {
    const con = connect(g.port);
    const cancel = () => {
      const err = [null];
      fns.jslibCancelRequest(0, con, err);
      assert.strictEqual(takeText(fns, err[0]), null);
    };
    const total = 200000;
    for (const delay of [20, 80]) {
      const rows = query(con, `SELECT n FROM series(${total})`);
      const err = [null];
      const size = [0];
      const ptr = [null];
      const inFlight = new Promise((resolve, reject) =>
        fns.jslibFetchRow.async(0, rows, err, size, ptr, -1, (e) => (e ? reject(e) : resolve())));
      await new Promise((resolve) => setTimeout(resolve, delay));
      cancel();
      await inFlight;
      const first = batchOutcome(err, size, ptr);
      assert.strictEqual(first.error, null);
      assert.ok(first.rows < total, `the batch in flight took every row (${first.rows})`);
      assert.deepStrictEqual(fetchBatch(rows, 1000), { rows: 0, error: null });
      fns.jslibCloseRows(0, rows, err);
      assert.strictEqual(takeText(fns, err[0]), null);
    }

    const rows = query(con, `SELECT n FROM series(${total})`);
    assert.deepStrictEqual(fetchBatch(rows, 1000), { rows: 1000, error: null });
    cancel();
    assert.deepStrictEqual(fetchBatch(rows, 1000), { rows: 0, error: null });
    assert.deepStrictEqual(fetchBatch(rows, -1), { rows: 0, error: null });

    assert.strictEqual(fetchAll(query(con, 'SELECT n FROM series(3)'), 2).length, 3);
    const err = [null];
    fns.jslibCloseConnection(0, con, err);
    assert.strictEqual(takeText(fns, err[0]), null);
  } finally {
    await stopGateway(g);
  }
});
