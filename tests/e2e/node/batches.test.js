'use strict';
// Batches of bound rows and CSV files of rows through the JavaScript family against the emulator's
// tables: segments read back equal, a UNIQUE violation in the second segment with the saved
// per-row errors, a refused batch, and a CSV import with an unreadable file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startGateway, stopGateway, connect, run, runBatch, select, close,
} = require('./table_host.js');

async function rowCounts(g, from) {
  return (await g.listing('rowcounts')).slice(from).map((r) => Number(r.count)).filter((n) => n > 0);
}

test('batches and CSV imports', async () => {
  const g = await startGateway('--sip');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellamar-batches-'));
  try {
    const con = connect(g.port);
    run(con, 'CREATE TABLE nums (k INTEGER UNIQUE, v VARCHAR(20), d DECIMAL(10,3))');
    let before = (await g.listing('rowcounts')).length;
    const rows = [];
    for (let k = 0; k < 20000; ++k) rows.push([k, `v${k}`, { tag: 'M', text: k % 2 ? '1.5' : '2.125' }]);
    runBatch(con, 'INSERT INTO nums VALUES (?, ?, ?)', rows);
    assert.deepStrictEqual(await rowCounts(g, before), [16383, 3617]);
    const got = select(con, 'SELECT k, v, d FROM nums ORDER BY k');
    assert.strictEqual(got.length, 20000);
    assert.deepStrictEqual(got[16383], [16383, 'v16383', '1.500']);
    assert.deepStrictEqual(got[16384], [16384, 'v16384', '2.125']);

    // A duplicate in the second segment: with auto-commit on, the first segment stays.
    run(con, 'CREATE TABLE uniq (k INTEGER UNIQUE)');
    const dup = [];
    for (let k = 0; k < 20000; ++k) dup.push([k === 17000 ? 3 : k]);
    before = (await g.listing('rowcounts')).length;
    assert.throws(() => runBatch(con, 'INSERT INTO uniq VALUES (?)', dup),
      /\[Error 528\] A failure occurred while executing rows 16384 through 20000 of a batch request\./);
    assert.deepStrictEqual(await rowCounts(g, before), [16383, 3617]);
    assert.deepStrictEqual(select(con, 'SELECT COUNT(*) FROM uniq'), [[16383]]);
    const saved = select(con, '{fn vellamar_nativesql}{fn vellamar_get_errors}INSERT INTO uniq VALUES (?)')[0][0];
    const lines = saved.split('\n').filter((l) => l.startsWith('[Version '));
    assert.strictEqual(lines.length, 3617);
    assert.strictEqual(lines.filter((l) => l.includes('Batched statement 17001 failed to execute because of Vellamar Database error')).length, 1);

    assert.throws(() => runBatch(con, 'INSERT INTO uniq VALUES (?)', [[1], ['one']]),
      /\[Error 502\] Batch row 2 bound parameter 1 type VARCHAR \(448\) differs from batch row 1 type INTEGER \(496\)/);

    run(con, 'CREATE TABLE fromcsv (i INTEGER, v VARCHAR(40))');
    const file = path.join(dir, 'in.csv');
    fs.writeFileSync(file, 'i,v\n1,"a, b"\n\n2,"say ""hi"""\n3,\n');
    run(con, `{fn vellamar_read_csv(${file})}INSERT INTO fromcsv VALUES (?, ?)`);
    assert.deepStrictEqual(select(con, 'SELECT i, v FROM fromcsv ORDER BY i'), [[1, 'a, b'], [2, 'say "hi"'], [3, null]]);
    assert.throws(() => run(con, `{fn vellamar_read_csv(${dir})}INSERT INTO fromcsv VALUES (?, ?)`), /\[Error 541\] Read error:/);
    close(con);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopGateway(g);
  }
});
