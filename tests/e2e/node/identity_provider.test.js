'use strict';
// Identity-provider logons through koffi (JavaScript family): CRED and BEARER against the local
// OpenID Connect provider over https at VERIFY-FULL end in a JWT logon the emulator accepts; a
// missing token member and a key file of the wrong kind fail with their texts, the latter before
// the provider sees any request.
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
const CLIENT_SECRET = 'js secret:&=';

test('identity-provider logons from Node', { skip: !GATEWAY && 'needs the emulator program' }, async () => {
  const fns = load();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellamar-idp-js-'));
  const keys = JSON.parse(execFileSync(PYTHON, [path.join(OIDC, 'make_test_keys.py'), dir], { encoding: 'utf8' }));
  const clients = path.join(dir, 'clients.json');
  fs.writeFileSync(clients, JSON.stringify({ clients: { [CLIENT_ID]: { secret: CLIENT_SECRET, keys: [keys.client_public] } }, users: {} }));
  const logFile = path.join(dir, 'provider.log');
  const publicKey = path.join(dir, 'provider.pub.pem');
  const provider = await startProgram(PYTHON, [path.join(OIDC, 'oidc_provider.py'), '--clients', clients, '--log', logFile,
    '--public-key-out', publicKey, '--tls-cert', keys.idp_cert, '--tls-key', keys.idp_key]);
  const ports = JSON.parse(provider.first);
  const metadata = (scenario) => `https://127.0.0.1:${ports.https}/s/${scenario}`;
  const gateway = await startProgram(GATEWAY, ['--port', '0', '--address', '127.0.0.1', '--idp-url', metadata('ok'),
    '--idp-client-id', CLIENT_ID, '--idp-issuer', 'vellamar-test-idp', '--idp-audience', 'vellamar-gateway', '--idp-key', publicKey]);
  const base = { host: '127.0.0.1', cop: 'false', sslmode: 'DISABLE', dbs_port: gateway.first, logon_timeout: '30', sslca: keys.ca };
  try {
    const credBody = `grant_type=client_credentials&client_id=${CLIENT_ID}&client_secret=${encodeURIComponent(CLIENT_SECRET)}`;
    assert.strictEqual(connect(fns, { ...base, logmech: 'CRED', logdata: credBody }), null);
    let seen = providerLog(logFile);
    assert.deepStrictEqual(seen.map((e) => [e.method, e.scheme]), [['GET', 'https'], ['POST', 'https']]);
    assert.strictEqual(seen[1].body, credBody);
    assert.strictEqual(seen[1].outcome, 'issued');

    for (const alg of ['RS256', 'RS512']) {
      assert.strictEqual(connect(fns, { ...base, logmech: 'BEARER', jws_algorithm: alg, jws_private_key: keys.client_jwk }), null);
      const post = providerLog(logFile).at(-1);
      assert.strictEqual(post.verified_alg, alg);
      assert.strictEqual(post.assertion_header, `{"alg": "${alg}", "kid": "client-key-1", "typ": "JWT"}`);
    }

    const missing = connect(fns, { ...base, logmech: 'SECRET', logdata: CLIENT_SECRET, oidc_metadata: metadata('token-missing') });
    assert.match(missing, /\[Error 568\] Missing access_token in response from Identity Provider https:\/\/127\.0\.0\.1:\d+\/s\/token-missing\/token\n/);

    const before = providerLog(logFile).length;
    const ec = connect(fns, { ...base, logmech: 'BEARER', jws_private_key: keys.ec_pem });
    assert.ok(ec.includes(`Cannot obtain RSA private key from PEM file ${keys.ec_pem}`), ec);
    assert.strictEqual(providerLog(logFile).length, before);
  } finally {
    await gateway.stop();
    await provider.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
