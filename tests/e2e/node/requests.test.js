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
