'use strict';
// Helpers for the identity-provider tests: where the local OpenID Connect provider lives, the
// interpreter that runs it, programs that report on their first output line, and a logon that
// returns the error text (null once connected, and the connection closed again).
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { openAndClose } = require('./vellamar_host.js');

const OIDC = path.join(process.env.VELLAMAR_SOURCE || path.join(__dirname, '..', '..', '..'), 'testing', 'oidc');
// The provider and the key maker need python3-cryptography, which the system's interpreter carries.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// A program whose first standard-output line is JSON or a number; stopped by closing its input.
async function startProgram(file, args) {
  const proc = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const iter = lines[Symbol.asyncIterator]();
  const first = (await iter.next()).value;
  const stop = () => new Promise((resolve) => {
    if (proc.exitCode !== null) return resolve();
    proc.once('exit', resolve);
    proc.stdin.end();
  });
  return { first, stop };
}

function connect(fns, params) {
  return openAndClose(fns, params).openErr;
}

const providerLog = (file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));

module.exports = { OIDC, PYTHON, startProgram, connect, providerLog };
