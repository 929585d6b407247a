'use strict';
// Passwords given as encrypted-password references, from Node (koffi) against the emulator: logons
// with the CBC, CFB and OFB fixture pairs of tests/data/encrypted_password, and the texts of a
// failing reference and of a pair that cannot be decrypted.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { load, takeText, startEmulator, stopEmulator } = require('./vellamar_host');

const DATA = path.resolve(__dirname, '..', '..', 'data', 'encrypted_password');
const keyFile = (name) => path.join(DATA, `${name}.key.properties`);
const passwordFile = (name) => path.join(DATA, `${name}.password.properties`);
const reference = (name) => `ENCRYPTED_PASSWORD(file:${keyFile(name)},file:${passwordFile(name)})`;

// Opens and closes a connection; the error text or null.
function logon(fns, port, password) {
  const params = JSON.stringify({ host: '127.0.0.1', cop: 'false', sslmode: 'DISABLE', dbs_port: String(port),
    logon_timeout: '20', user: 'guest', password });
  const err = [null];
  const handle = [0];
  fns.jslibCreateConnection(0, 'js-e2e', params, err, handle);
  const text = takeText(fns, err[0]);
  if (text === null) {
    const closeErr = [null];
    fns.jslibCloseConnection(0, handle[0], closeErr);
    assert.strictEqual(takeText(fns, closeErr[0]), null);
  }
  return text;
}

test('encrypted password references log on and fail with their texts', { skip: !process.env.VELLAMAR_GATEWAY }, async () => {
  const fns = load();
  const gw = await startEmulator();
  try {
    for (const mode of ['cbc', 'cfb', 'ofb']) {
      assert.strictEqual(logon(fns, gw.port, reference(mode)), null, mode);
    }
    const trailing = logon(fns, gw.port, `${reference('cbc')}  `);
    assert.ok(trailing.includes('[Vellamar SQL Driver] The password must consist solely of an encrypted password string, but it '
      + 'contains 0 leading character(s) and 2 trailing character(s) outside the encrypted password string'), trailing);
    const iv = logon(fns, gw.port, reference('iv8'));
    assert.ok(iv.includes(`[Vellamar SQL Driver] Unable to decrypt password file ${passwordFile('iv8')}`), iv);
    const wrong = logon(fns, gw.port, reference('ldap'));
    assert.match(wrong, /The UserId, Password or Account is invalid\./);
    assert.ok(!wrong.includes('ldap-pa$$word'));
  } finally {
    await stopEmulator(gw);
  }
});
