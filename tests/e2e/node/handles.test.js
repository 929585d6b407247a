'use strict';
// Connection and rows handles through koffi (JavaScript family): unknown handles give their
// texts, failed creations leave the handle alone, and every text handed out is freed with
// jslibFreePointer.
const test = require('node:test');
const assert = require('node:assert');
const { load, takeText } = require('./vellamar_host.js');

const fns = load();
const UNKNOWN = 9876543210;

test('a failed creation leaves the handle untouched', () => {
  // A loopback port where nothing listens, and a text that is not an object.
  for (const params of ['{"host":"127.0.0.1","dbs_port":"1"}', '[1]']) {
    const err = [null];
    const handle = [77];
    fns.jslibCreateConnection(0, '20.0.13', params, err, handle);
    assert.ok(takeText(fns, err[0]).length > 0, params);
    assert.strictEqual(Number(handle[0]), 77);
  }
});

test('unknown connection handle', () => {
  const expected = `${UNKNOWN} is not a valid connection pool handle`;
  let err = [null];
  fns.jslibCloseConnection(0, UNKNOWN, err);
  assert.strictEqual(takeText(fns, err[0]), expected);
  fns.jslibCloseConnection(0, UNKNOWN, null);

  err = [null];
  fns.jslibCancelRequest(0, UNKNOWN, err);
  assert.strictEqual(takeText(fns, err[0]), expected);

  for (const handle of [0, UNKNOWN]) {
    const status = [5];
    fns.jslibPingConnection(0, handle, status);
    assert.strictEqual(status[0], 0);
  }

  err = [null];
  const rows = [12];
  fns.jslibCreateRows(0, UNKNOWN, 'SELECT 1', 1, Buffer.from('Z'), err, rows);
  assert.strictEqual(takeText(fns, err[0]), expected);
  assert.strictEqual(Number(rows[0]), 12);
});

test('unknown rows handle in every result call', () => {
  const expected = `${UNKNOWN} is not a valid rows handle`;
  let err = [null];
  const count = [3];
  const size = [5];
  const buf = [null];
  fns.jslibResultMetaData(0, UNKNOWN, err, count, size, buf);
  assert.strictEqual(takeText(fns, err[0]), expected);
  assert.strictEqual(Number(count[0]), 3);
  assert.strictEqual(buf[0], null);

  // The handle is looked up before the desired count is read: 0 fails as well.
  for (const desired of [0, 5, -1]) {
    err = [null];
    const bytes = [9];
    fns.jslibFetchRow(0, UNKNOWN, err, bytes, buf, desired);
    assert.strictEqual(takeText(fns, err[0]), expected, String(desired));
    assert.strictEqual(Number(bytes[0]), 9);
  }

  err = [null];
  const avail = [63];
  fns.jslibNextResult(0, UNKNOWN, err, avail);
  assert.strictEqual(takeText(fns, err[0]), expected);
  assert.strictEqual(avail[0], 63);

  err = [null];
  fns.jslibCloseRows(0, UNKNOWN, err);
  assert.strictEqual(takeText(fns, err[0]), expected);
});
