'use strict';
// Device-code and browser logons through koffi (JavaScript family) against the local OpenID Connect
// provider: CODE ends in a JWT logon after pending and slow_down and appends its instructions to a
// file; BROWSER ends in a JWT logon with curl as the browser; a browser program that does not exist
// fails with 564.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { load } = require('./vellamar_host.js');
const { OIDC, PYTHON, startProgram, connect, providerLog } = require('./idp_host.js');

const GATEWAY = process.env.VELLAMAR_GATEWAY;
const CLIENT_ID = 'vellamar-client';
// The sanitizer runtime that the tests preload into the host hangs curl: the browser goes without it.
const CURL = (process.env.LD_PRELOAD ? 'env -u LD_PRELOAD ' : '') + 'curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER';

test('device-code and browser logons from Node', { skip: !GATEWAY && 'needs the emulator program' }, async () => {
  const fns = load();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellamar-idp-interactive-js-'));
  const keys = JSON.parse(execFileSync(PYTHON, [path.join(OIDC, 'make_test_keys.py'), dir], { encoding: 'utf8' }));
  const clients = path.join(dir, 'clients.json');
  fs.writeFileSync(clients, JSON.stringify({ clients: { [CLIENT_ID]: { secret: 'unused', keys: [] } }, users: {} }));
  const logFile = path.join(dir, 'provider.log');
  const publicKey = path.join(dir, 'provider.pub.pem');
  const provider = await startProgram(PYTHON, [path.join(OIDC, 'oidc_provider.py'), '--clients', clients, '--log', logFile,
    '--public-key-out', publicKey]);
  const ports = JSON.parse(provider.first);
  const gateway = await startProgram(GATEWAY, ['--port', '0', '--address', '127.0.0.1', '--idp-url',
    `http://127.0.0.1:${ports.http}/s/ok`, '--idp-client-id', CLIENT_ID, '--idp-issuer', 'vellamar-test-idp',
    '--idp-audience', 'vellamar-gateway', '--idp-key', publicKey]);
  const base = { host: '127.0.0.1', cop: 'false', sslmode: 'DISABLE', dbs_port: gateway.first, logon_timeout: '30' };
  try {
    const instructions = path.join(dir, 'instructions.txt');
    assert.strictEqual(connect(fns, { ...base, logmech: 'CODE', code_append_file: instructions }), null);
    const polls = providerLog(logFile).filter((e) => e.path.endsWith('/token')).map((e) => e.outcome);
    assert.deepStrictEqual(polls, ['authorization_pending', 'slow_down', 'issued']);
    const lines = fs.readFileSync(instructions, 'utf8').split('\n');
    assert.strictEqual(lines.length, 9);
    assert.ok(lines[3].endsWith(`   http://127.0.0.1:${ports.http}/s/ok/activate?user_code=WDJB-MJHT`), lines[3]);
    assert.ok(lines[5].endsWith('   WDJB-MJHT'), lines[5]);

    assert.strictEqual(connect(fns, { ...base, logmech: 'BROWSER', browser: CURL }), null);
    const token = providerLog(logFile).at(-1);
    assert.strictEqual(token.form.grant_type[0], 'authorization_code');
    assert.strictEqual(token.outcome, 'issued');

    const missing = connect(fns, { ...base, logmech: 'BROWSER', browser: '/nonexistent/vellamar-browser PLACEHOLDER' });
    assert.match(missing, /\[Error 564\] Cannot start browser command \/nonexistent\/vellamar-browser http:\/\/127\.0\.0\.1:\d+\/s\/ok\/authorize\?response_type=code&/);
  } finally {
    await gateway.stop();
    await provider.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
