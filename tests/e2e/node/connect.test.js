'use strict';
// Connection creation through koffi (JavaScript family) against the emulator program: logon
// mechanism NONE at every sslmode, plain and TLS; every socket the driver opened is closed once
// the connection is.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { load, takeText } = require('./vellamar_host.js');

const fns = load();
const GATEWAY = process.env.VELLAMAR_GATEWAY;

// One vellamar-gateway program; lines of its standard output are handed out in order.
async function startGateway(...args) {
  const proc = spawn(GATEWAY, ['--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const iter = lines[Symbol.asyncIterator]();
  const nextLine = async () => (await iter.next()).value;
  const port = Number(await nextLine());
  const stats = async () => {
    proc.stdin.write('stats\n');
    return Object.fromEntries((await nextLine()).split(' ').map((kv) => { const [k, v] = kv.split('='); return [k, Number(v)]; }));
  };
  const waitAllClosed = async () => {
    const end = Date.now() + 5000;
    for (;;) {
      const s = await stats();
      if (s.accepted === s.closed || Date.now() > end) return s;
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const stop = () =>
    new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve();
      proc.once('exit', resolve);
      proc.stdin.end();
    });
  return { port, stats, waitAllClosed, stop };
}

test('logmech NONE at every sslmode', { skip: !GATEWAY && 'needs the emulator program' }, async () => {
  for (const [sslmode, tls] of [['DISABLE', false], ['ALLOW', false], ['PREFER', true], ['REQUIRE', true]]) {
    const plain = await startGateway();
    const secure = await startGateway('--tls');
    try {
      const params = JSON.stringify({
        host: '127.0.0.1', cop: 'false', logmech: 'NONE', sslmode,
        dbs_port: String(plain.port), https_port: String(secure.port),
      });
      const err = [null];
      const handle = [0];
      fns.jslibCreateConnection(0, '20.0.13', params, err, handle);
      assert.strictEqual(takeText(fns, err[0]), null, sslmode);
      assert.notStrictEqual(Number(handle[0]), 0);
      const chosen = tls ? secure : plain;
      assert.ok((await chosen.stats()).received >= 1, sslmode);
      const closeErr = [null];
      fns.jslibCloseConnection(0, handle[0], closeErr);
      assert.strictEqual(takeText(fns, closeErr[0]), null);
      for (const g of [plain, secure]) {
        const s = await g.waitAllClosed();
        assert.strictEqual(s.accepted, s.closed, sslmode);
      }
    } finally {
      await plain.stop();
      await secure.stop();
    }
  }
});
