'use strict';
// Bulk export of a million rows through the JavaScript family's batches: over 1, 2 and 4 export
// sessions the rows come back exactly as the ordinary SELECT gives them, in the same order. The
// batches are compared by a digest of their bytes taken while fetching; the rows' columns of every
// type are checked by the smaller exports of rushoutput.test.js.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const koffi = require('koffi');
const {
  fns, connectLoggedOn, startGateway, stopGateway, decodeRows, execute, closeRows, close,
} = require('./table_host.js');
const { takeText } = require('./vellamar_host.js');

const ROWS = 1000000;
const BLOCK = 10000;
const REQUIRE = '{fn vellamar_require_rushoutput}';
// The emulator makes the rows of its series itself, cheaply enough for a million of them.
const QUERY = `SELECT n FROM SERIES(${ROWS})`;

// The rows' count and a digest of the batches' bytes, in batches of 10,000 rows.
function digest(con, sql) {
  const rows = execute(con, sql, Buffer.from('Z'));
  const hash = crypto.createHash('sha256');
  let count = 0;
  for (;;) {
    const err = [null];
    const size = [0];
    const ptr = [null];
    fns.jslibFetchRow(0, rows, err, size, ptr, 10000);
    const text = takeText(fns, err[0]);
    if (text) throw new Error(text);
    if (!ptr[0]) break;
    const bytes = Buffer.from(koffi.decode(ptr[0], 'uint8_t', Number(size[0])));
    fns.jslibFreePointer(0, ptr[0]);
    const got = decodeRows(bytes).length;
    if (got === 0) break;
    count += got;
    hash.update(bytes);
  }
  closeRows(rows);
  return { count, digest: hash.digest('hex') };
}

test('a million exported rows equal the ordinary SELECT', async () => {
  const g = await startGateway('--sip', '--export-block-rows', String(BLOCK));
  const cons = [];
  try {
    const con = connectLoggedOn(g.port);
    cons.push(con);
    const plain = digest(con, QUERY);
    assert.strictEqual(plain.count, ROWS);
    for (const sessions of ['1', '2', '4']) {
      const exporting = connectLoggedOn(g.port, { sessions });
      cons.push(exporting);
      const before = (await g.listing('exports')).length;
      assert.deepStrictEqual(digest(exporting, REQUIRE + QUERY), plain, `sessions=${sessions}`);
      const blocks = (await g.listing('exports')).slice(before);
      assert.strictEqual(blocks.length, ROWS / BLOCK);
      assert.strictEqual(new Set(blocks.map((b) => b.connection)).size, Number(sessions));
    }
  } finally {
    for (const c of cons) close(c);
    await stopGateway(g);
  }
});
