'use strict';
// Bulk export over export sessions through the JavaScript family against the emulator's tables:
// the rows of the ordinary SELECT in block order over 1, 2 and 4 sessions, in batches that end at
// blocks' ends or inside them, the round-robin of blocks, a refused INSERT, and two SELECTs
// exported to CSV files equal to the ordinary export.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  connectLoggedOn, startGateway, stopGateway, encodeRows, execute, closeRows, run, select, close,
} = require('./table_host.js');

const REQUIRE = '{fn vellamar_require_rushoutput}';

test('bulk export', async () => {
  const g = await startGateway('--sip', '--export-block-rows', '1000');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellamar-rushoutput-'));
  try {
    let con = connectLoggedOn(g.port);
    run(con, 'CREATE TABLE t (i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20))');
    for (let start = 0; start < 30000; start += 10000) {
      const rows = [];
      for (let k = start; k < start + 10000; ++k) rows.push([k, BigInt(k) * 1000003n, { double: k / 4 }, `name-${k}`]);
      closeRows(execute(con, 'INSERT INTO t VALUES (?, ?, ?, ?)', encodeRows(rows)));
    }
    const plain = select(con, 'SELECT * FROM t ORDER BY i');
    assert.strictEqual(plain.length, 30000);
    close(con);

    for (const sessions of ['1', '2', '4']) {
      con = connectLoggedOn(g.port, { sessions });
      const before = (await g.listing('exports')).length;
      assert.deepStrictEqual(select(con, `${REQUIRE}SELECT * FROM t ORDER BY i`), plain, `sessions=${sessions}`);
      const blocks = (await g.listing('exports')).slice(before);
      assert.deepStrictEqual(blocks.map((b) => Number(b.block)).sort((a, b) => a - b), Array.from({ length: 30 }, (_, k) => k + 1));
      assert.strictEqual(new Set(blocks.map((b) => b.connection)).size, Number(sessions));
      // Batches that end inside blocks, and one of a single row, take each block's rows in turn.
      for (const batchRows of [333, 1]) {
        assert.deepStrictEqual(select(con, `${REQUIRE}SELECT * FROM t ORDER BY i`, batchRows), plain,
          `sessions=${sessions} batchRows=${batchRows}`);
      }
      close(con);
    }

    // Three sessions and seven blocks: block b goes to session (b - 1) mod 3 of each round.
    con = connectLoggedOn(g.port, { sessions: '3' });
    let before = (await g.listing('exports')).length;
    assert.deepStrictEqual(select(con, `${REQUIRE}SELECT i FROM t WHERE i < 6500 ORDER BY i`),
      Array.from({ length: 6500 }, (_, k) => [k]));
    const byBlock = new Map((await g.listing('exports')).slice(before).map((b) => [Number(b.block), b.connection]));
    assert.deepStrictEqual([...byBlock.keys()].sort(), [1, 2, 3, 4, 5, 6, 7]);
    for (let b = 4; b <= 7; ++b) assert.strictEqual(byBlock.get(b), byBlock.get(b - 3));
    assert.strictEqual(new Set(byBlock.values()).size, 3);

    assert.throws(() => select(con, `${REQUIRE}INSERT INTO t VALUES (1, 1, 1, 'x')`),
      /\[Error 532\] Cannot RushOutput because statement is not a SELECT/);

    const sql = 'SELECT * FROM t WHERE i < 4321 ORDER BY i; SELECT v, i FROM t WHERE i >= 29000 ORDER BY i';
    select(con, `{fn vellamar_write_csv(${path.join(dir, 'plain.csv')})}${sql}`);
    before = (await g.listing('exports')).length;
    assert.deepStrictEqual(select(con, `${REQUIRE}{fn vellamar_write_csv(${path.join(dir, 'out.csv')})}${sql}`), []);
    assert.ok((await g.listing('exports')).length - before >= 6);
    assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'out.csv')), fs.readFileSync(path.join(dir, 'plain.csv')));
    assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'out_1.csv')), fs.readFileSync(path.join(dir, 'plain_1.csv')));
    close(con);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopGateway(g);
  }
});
