'use strict';
// Result sets written to CSV files through the JavaScript family against the emulator's tables: a
// written file imports back to the same contents (NULLs and a one-column NULL row included), an
// UPDATE between the exported SELECTs takes no file, and CLOB columns looked up by locator.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startGateway, stopGateway, connect, run, runBatch, select, close,
} = require('./table_host.js');

const EXPECTED = path.join(__dirname, '..', 'expected');

test('CSV exports read back', async () => {
  const g = await startGateway('--sip', '--lob-locators');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellamar-roundtrip-'));
  try {
    const con = connect(g.port);
    const cases = [
      ['mixed', 'i INTEGER, f FLOAT, v VARCHAR(40), m DECIMAL(12,2)',
        [[1, { double: 0.1 }, 'a, "b"\r\nc', { tag: 'M', text: '-0.05' }], [2, null, null, null], [3, { double: 1e300 }, '', { tag: 'M', text: '7' }]]],
      ['single', 'v VARCHAR(10)', [[null], ['a'], [''], [null]]],
    ];
    for (const [name, columns, rows] of cases) {
      run(con, `CREATE TABLE ${name}_src (${columns})`);
      run(con, `CREATE TABLE ${name}_dst (${columns})`);
      const markers = rows[0].map(() => '?').join(', ');
      runBatch(con, `INSERT INTO ${name}_src VALUES (${markers})`, rows);
      const file = path.join(dir, `${name}.csv`);
      assert.deepStrictEqual(select(con, `{fn vellamar_write_csv(${file})}SELECT * FROM ${name}_src`), []);
      run(con, `{fn vellamar_read_csv(${file})}INSERT INTO ${name}_dst VALUES (${markers})`);
      const src = select(con, `SELECT * FROM ${name}_src`);
      assert.strictEqual(src.length, rows.length, name);
      assert.deepStrictEqual(select(con, `SELECT * FROM ${name}_dst`), src, name);
    }
    assert.strictEqual(fs.readFileSync(path.join(dir, 'single.csv'), 'latin1'), 'v\n\na\n""\n\n');

    run(con, 'CREATE TABLE upd (k INTEGER, v VARCHAR(20))');
    runBatch(con, 'INSERT INTO upd VALUES (?, ?)', [[1, 'one'], [2, 'two, three']]);
    const folder = path.join(dir, 'upd');
    fs.mkdirSync(folder);
    select(con, `{fn vellamar_write_csv(${path.join(folder, 'out.csv')})}SELECT k, v FROM upd ORDER BY k; `
      + "UPDATE upd SET v = 'changed' WHERE k = 2; SELECT k, v FROM upd ORDER BY k; "
      + "SELECT COUNT(*) AS n FROM upd WHERE v = 'changed'");
    assert.deepStrictEqual(fs.readdirSync(folder).sort(), ['out.csv', 'out_1.csv', 'out_2.csv']);
    for (const name of ['out.csv', 'out_1.csv', 'out_2.csv'])
      assert.deepStrictEqual(fs.readFileSync(path.join(folder, name)), fs.readFileSync(path.join(EXPECTED, `csv_update_${name}`)), name);

    run(con, 'CREATE TABLE docs (k INTEGER, c CLOB)');
    runBatch(con, 'INSERT INTO docs VALUES (?, ?)', [[1, 'text, with "quotes"'], [2, null]]);
    const docs = path.join(dir, 'docs.csv');
    select(con, `{fn vellamar_write_csv(${docs})}SELECT k, c FROM docs ORDER BY k`);
    assert.strictEqual(fs.readFileSync(docs, 'latin1'), 'k,c\n1,"text, with ""quotes"""\n2,\n');
    close(con);
  } finally {
    await stopGateway(g);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
