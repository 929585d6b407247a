'use strict';
// A SELECT through the JavaScript family against the emulator program: rows fetched in batches,
// typed values and NULLs, and the error text of a failing request.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { koffi, load, takeText } = require('./vellamar_host.js');

const fns = load();

function startGateway() {
  const proc = spawn(process.env.VELLAMAR_GATEWAY, ['--port', '0', '--address', '127.0.0.1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  return new Promise((resolve) => lines.once('line', (line) => resolve({ proc, port: Number(line) })));
}

function stopGateway(g) {
  return new Promise((resolve) => {
    g.proc.once('exit', resolve);
    g.proc.stdin.end();
  });
}

// Rows of a big-endian tagged buffer; each row ends with "Z".
function decodeRows(buf) {
  const rows = [];
  let row = [];
  let i = 0;
  while (i < buf.length) {
    const tag = String.fromCharCode(buf[i++]);
    if (tag === 'Z') {
      if (row.length === 0) break;
      rows.push(row);
      row = [];
    } else if (tag === 'N') row.push(null);
    else if (tag === 'I') { row.push(buf.readInt32BE(i)); i += 4; }
    else if (tag === 'L') { row.push(buf.readBigInt64BE(i)); i += 8; }
    else if (tag === 'D') { row.push(buf.readDoubleBE(i)); i += 8; }
    else if ('SMUVWXYB'.includes(tag)) {
      const n = Number(buf.readBigInt64BE(i));
      row.push(buf.subarray(i + 8, i + 8 + n).toString('utf8'));
      i += 8 + n;
    } else throw new Error(`tag ${tag} at ${i - 1}`);
  }
  if (row.length) rows.push(row);
  return rows;
}

function connect(port) {
  const params = JSON.stringify({ host: '127.0.0.1', logmech: 'NONE', cop: 'false', sslmode: 'DISABLE', dbs_port: String(port) });
  const err = [null];
  const handle = [0];
  fns.jslibCreateConnection(0, '20.0.13', params, err, handle);
  const text = takeText(fns, err[0]);
  if (text) throw new Error(text);
  return handle[0];
}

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
    const got = decodeRows(bytes);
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
