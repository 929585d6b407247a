'use strict';
// Bulk loads through RushFill sessions from the JavaScript family against the emulator: rows
// dealt round robin read back identical, a TRY request that falls back to an ordinary batch with
// its warning, rows the database refused, and a connection closed in the middle of a load.
const test = require('node:test');
const assert = require('node:assert');
const {
  startGateway, stopGateway, connectLoggedOn, loadSessions, encodeRows, execute, closeRows, run, select, close,
} = require('./table_host.js');

function load(con, sql, rows) {
  closeRows(execute(con, sql, encodeRows(rows)));
}

function lines(text) {
  return (text || '').split('\n').filter((l) => l.startsWith('[Version '));
}

test('RushFill loads', async () => {
  const g = await startGateway('--sip', '--load-reject', '5');
  try {
    const con = connectLoggedOn(g.port);
    run(con, 'CREATE TABLE js_load (i INTEGER, v VARCHAR(20), d DATE)');
    const rows = [];
    for (let k = 1; k <= 20000; ++k) rows.push([k, `v${k}`, `2024-0${1 + (k % 9)}-1${k % 10}`]);
    let before = (await g.listing('loads')).length;
    // Row 5 is refused by the emulator: the rest load and the refusal is saved for the request.
    const sql = '{fn vellamar_require_rushfill}{fn vellamar_sessions(2)}INSERT INTO js_load VALUES (?, ?, ?)';
    load(con, sql, rows);
    const dealt = await loadSessions(g, before);
    assert.strictEqual(dealt.length, 2);
    assert.deepStrictEqual(dealt[0].slice(0, 3), [1, 3, 5]);
    assert.deepStrictEqual(select(con, 'SELECT i, v, d FROM js_load ORDER BY i'), rows.filter((r) => r[0] !== 5));
    const saved = lines(select(con, `{fn vellamar_nativesql}{fn vellamar_get_errors}${sql}`)[0][0]);
    assert.strictEqual(saved.length, 1);
    assert.match(saved[0], /RushFill failed to insert 1 of 20000 batched rows\. Batched row 5 failed to insert because of Vellamar Database error 2679/);

    run(con, 'CREATE TABLE js_dealt (a INTEGER)');
    before = (await g.listing('loads')).length;
    load(con, '{fn vellamar_require_rushfill}{fn vellamar_sessions(3)}INSERT INTO js_dealt VALUES (?)', [[1], [2], [3], [4], [6], [7], [8]]);
    assert.deepStrictEqual(await loadSessions(g, before), [[1, 4, 7], [2, 5], [3, 6]]);

    // A number bound to a text column has no USING type: TRY loads the rows as an ordinary batch.
    run(con, 'CREATE TABLE js_try (a INTEGER, v VARCHAR(10))');
    const trySql = '{fn vellamar_try_rushfill}INSERT INTO js_try VALUES (?, ?)';
    load(con, trySql, [[1, 10], [2, 20]]);
    assert.deepStrictEqual(select(con, 'SELECT COUNT(*) FROM js_try'), [[2]]);
    const warnings = lines(select(con, `{fn vellamar_nativesql}{fn vellamar_get_warnings}${trySql}`)[0][0]);
    assert.ok(warnings.some((w) => w.includes('[Warning 527] Bound parameter 2 type INTEGER (496) is not supported with target column type')),
      warnings.join('\n'));
    assert.throws(() => load(con, '{fn vellamar_require_rushfill}INSERT INTO js_try VALUES (?, ?)', [[3, 30]]), /\[Error 516\]/);
    close(con);

    // Closed in the middle of a load: every session of the job goes, and the load is taken back.
    const other = connectLoggedOn(g.port);
    run(other, '{fn vellamar_nativesql}{fn vellamar_autocommit_off}');
    run(other, 'CREATE TABLE js_mid (a INTEGER)');
    load(other, '{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}INSERT INTO js_mid VALUES (?)', [[1], [2], [3], [4], [6]]);
    close(other);
    let stats = (await g.listing('stats'))[0];
    for (let i = 0; i < 50 && stats.accepted !== stats.closed; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      stats = (await g.listing('stats'))[0];
    }
    assert.strictEqual(stats.accepted, stats.closed);
    const check = connectLoggedOn(g.port);
    assert.deepStrictEqual(select(check, 'SELECT COUNT(*) FROM js_mid'), [[0]]);
    close(check);
  } finally {
    await stopGateway(g);
  }
});
