'use strict';
// Opens and closes a VX2 connection from Node (koffi) against the emulator program on loopback.
const { test } = require('node:test');
const assert = require('node:assert');
const { koffi, load, takeText, startEmulator, stopEmulator } = require('./vellamar_host');

test('VX2 connection opens and closes', { skip: !process.env.VELLAMAR_GATEWAY }, async () => {
  const fns = load();
  const gw = await startEmulator();
  try {
    const params = JSON.stringify({ host: '127.0.0.1', cop: 'false', sslmode: 'DISABLE', dbs_port: String(gw.port),
      user: 'guest', password: 'please' });
    const err = [null];
    const handle = [0];
    fns.jslibCreateConnection(0, 'js-e2e', params, err, handle);
    assert.strictEqual(takeText(fns, err[0]), null);
    assert.notStrictEqual(Number(handle[0]), 0);
    const closeErr = [null];
    fns.jslibCloseConnection(0, handle[0], closeErr);
    assert.strictEqual(takeText(fns, closeErr[0]), null);

    const bad = [null];
    const none = [0];
    fns.jslibCreateConnection(0, 'js-e2e', JSON.stringify({ ...JSON.parse(params), password: 'nope' }), bad, none);
    assert.match(takeText(fns, bad[0]), /The UserId, Password or Account is invalid\./);
  } finally {
    await stopEmulator(gw);
  }
});

void koffi;
