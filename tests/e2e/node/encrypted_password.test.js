'use strict';
// Passwords given as encrypted-password references, from Node (koffi) against the emulator: logons
// with the CBC, CFB and OFB fixture pairs of tests/data/encrypted_password, and the texts of a
// failing reference and of a pair that cannot be decrypted.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { withEmulator, openAndClose } = require('./vellamar_host');

const DATA = path.resolve(__dirname, '..', '..', 'data', 'encrypted_password');
const keyFile = (name) => path.join(DATA, `${name}.key.properties`);
const passwordFile = (name) => path.join(DATA, `${name}.password.properties`);
const reference = (name) => `ENCRYPTED_PASSWORD(file:${keyFile(name)},file:${passwordFile(name)})`;

test('encrypted password references log on and fail with their texts', { skip: !process.env.VELLAMAR_GATEWAY }, () =>
  withEmulator((fns, gw) => {
    // Opens and closes a connection as the guest with `password`; the error text or null.
    const logon = (password) => {
      const { openErr, closeErr } = openAndClose(fns, { host: '127.0.0.1', cop: 'false', sslmode: 'DISABLE',
        dbs_port: String(gw.port), logon_timeout: '20', user: 'guest', password }, 'js-e2e');
      assert.strictEqual(closeErr, null);
      return openErr;
    };
    for (const mode of ['cbc', 'cfb', 'ofb']) {
      assert.strictEqual(logon(reference(mode)), null, mode);
    }
    const trailing = logon(`${reference('cbc')}  `);
    assert.ok(trailing.includes('[Vellamar SQL Driver] The password must consist solely of an encrypted password string, but it '
      + 'contains 0 leading character(s) and 2 trailing character(s) outside the encrypted password string'), trailing);
    const iv = logon(reference('iv8'));
    assert.ok(iv.includes(`[Vellamar SQL Driver] Unable to decrypt password file ${passwordFile('iv8')}`), iv);
    const wrong = logon(reference('ldap'));
    assert.match(wrong, /The UserId, Password or Account is invalid\./);
    assert.ok(!wrong.includes('ldap-pa$$word'));
  }));
