'use strict';
// A million rows loaded from the JavaScript family through one, two and four RushFill sessions,
// and a CSV file of a million records over one load, each into an empty table that then holds
// exactly the rows sent. The rows are compared in the database: every key once, and every other
// value derived from its key.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startGateway, stopGateway, connectLoggedOn, loadSessions, execute, closeRows, run, select, close,
} = require('./table_host.js');

const N = 1000000;
const COLUMNS = 'i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20)';
const TAG = Object.fromEntries([...'ILDSZ'].map((c) => [c, c.charCodeAt(0)]));

// Row k is (k, k * 1000003, k / 4, "name-k"), as the tagged values of one batch.
function millionBatch() {
  const buf = Buffer.alloc(N * 60 + 1);
  let at = 0;
  for (let k = 0; k < N; ++k) {
    buf[at++] = TAG.I;
    at = buf.writeInt32BE(k, at);
    buf[at++] = TAG.L;
    at = buf.writeBigInt64BE(BigInt(k) * 1000003n, at);
    buf[at++] = TAG.D;
    at = buf.writeDoubleBE(0.25 * k, at);
    const name = `name-${k}`;
    buf[at++] = TAG.S;
    at = buf.writeBigInt64BE(BigInt(name.length), at);
    at += buf.write(name, at);
    buf[at++] = TAG.Z;
  }
  buf[at++] = TAG.Z;
  return buf.subarray(0, at);
}

function assertHoldsTheMillion(con, table) {
  // Each key from 0 to N-1 exactly once, and no row whose other values are not its key's.
  assert.deepStrictEqual(select(con, `SELECT COUNT(*), COUNT(DISTINCT i), MIN(i), MAX(i) FROM ${table}`), [[N, N, 0, N - 1]]);
  assert.deepStrictEqual(select(con, `SELECT COUNT(*) FROM ${table} WHERE b IS NULL OR f IS NULL OR v IS NULL OR `
    + "b <> i * 1000003 OR f <> i * 0.25 OR v <> 'name-' || TRIM(CAST(i AS VARCHAR(20)))"), [[0]]);
}

test('a million rows through one, two and four sessions, and a CSV file of a million records', async () => {
  const g = await startGateway('--sip');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'million-'));
  try {
    const con = connectLoggedOn(g.port);
    const data = millionBatch();
    for (const sessions of [1, 2, 4]) {
      const table = `js_million${sessions}`;
      run(con, `CREATE TABLE ${table} (${COLUMNS})`);
      const before = (await g.listing('loads')).length;
      closeRows(execute(con, `{fn vellamar_require_rushfill}{fn vellamar_sessions(${sessions})}INSERT INTO ${table} VALUES (?, ?, ?, ?)`, data));
      assert.strictEqual((await loadSessions(g, before)).length, sessions);
      assertHoldsTheMillion(con, table);
    }

    const file = path.join(dir, 'million.csv');
    const lines = ['i,b,f,v'];
    for (let k = 0; k < N; ++k) lines.push(`${k},${k * 1000003},${0.25 * k},name-${k}`);
    fs.writeFileSync(file, `${lines.join('\n')}\n`);
    run(con, `CREATE TABLE js_millioncsv (${COLUMNS})`);
    const before = (await g.listing('loads')).length;
    closeRows(execute(con, `{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}{fn vellamar_read_csv(${file})}`
      + 'INSERT INTO js_millioncsv VALUES (?, ?, ?, ?)', Buffer.from('Z')));
    assert.strictEqual((await loadSessions(g, before)).length, 4);
    assertHoldsTheMillion(con, 'js_millioncsv');
    close(con);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopGateway(g);
  }
});
