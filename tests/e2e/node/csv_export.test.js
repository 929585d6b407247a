'use strict';
// Result sets written to CSV files and stored-procedure text in pieces, through the JavaScript
// family against the emulator program.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { takeText } = require('./vellamar_host.js');
const { fns, connect } = require('./table_host.js');

const EXPECTED = path.join(__dirname, '..', 'expected');
const PIECE = 999496;

// The emulator program; `lines` hands out its standard output line by line.
function startGateway() {
  const proc = spawn(process.env.VELLAMAR_GATEWAY, ['--port', '0', '--address', '127.0.0.1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const rl = readline.createInterface({ input: proc.stdout });
  const queue = [];
  const waiting = [];
  rl.on('line', (line) => (waiting.length ? waiting.shift()(line) : queue.push(line)));
  const nextLine = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => waiting.push(resolve)));
  return nextLine().then((port) => ({ proc, port: Number(port), nextLine }));
}

function stopGateway(g) {
  return new Promise((resolve) => {
    g.proc.once('exit', resolve);
    g.proc.stdin.end();
  });
}

async function procedures(g) {
  g.proc.stdin.write('procedures\n');
  const out = [];
  for (;;) {
    const line = await g.nextLine();
    if (line === 'end') return out;
    out.push(Object.fromEntries(line.split(' ').slice(1).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)])));
  }
}

// Runs a request that returns nothing to the caller, and closes it.
function run(con, sql) {
  const err = [null];
  const rows = [0];
  fns.jslibCreateRows(0, con, sql, 1, Buffer.from('Z'), err, rows);
  const text = takeText(fns, err[0]);
  if (text) throw new Error(text);
  const ferr = [null];
  const size = [0];
  const ptr = [null];
  fns.jslibFetchRow(0, rows[0], ferr, size, ptr, 10);
  assert.strictEqual(takeText(fns, ferr[0]), null);
  if (ptr[0]) fns.jslibFreePointer(0, ptr[0]);
  const cerr = [null];
  fns.jslibCloseRows(0, rows[0], cerr);
  assert.strictEqual(takeText(fns, cerr[0]), null);
}

function close(con) {
  const err = [null];
  fns.jslibCloseConnection(0, con, err);
  assert.strictEqual(takeText(fns, err[0]), null);
}

function longProcedure(size) {
  const head = Buffer.from('CREATE PROCEDURE big() BEGIN ');
  const tail = Buffer.from(' END');
  const text = Buffer.concat([head, Buffer.alloc(size - head.length - tail.length, 'x'), tail]);
  Buffer.from('é').copy(text, PIECE - 1);  // the character straddles the first piece's cut
  return text;
}

test('result sets go to numbered CSV files; 547 and 548', async () => {
  const g = await startGateway();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vmcsv'));
  try {
    const con = connect(g.port);
    run(con, `{fn vellamar_write_csv(${dir}/out.csv)}SELECT * FROM demo; DATABASE demo; SELECT n FROM series(3); SELECT n FROM series(0)`);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['out.csv', 'out_1.csv', 'out_2.csv']);
    for (const name of ['out.csv', 'out_1.csv', 'out_2.csv'])
      assert.ok(fs.readFileSync(path.join(dir, name)).equals(fs.readFileSync(path.join(EXPECTED, `csv_export_${name}`))), name);
    assert.strictEqual(fs.readFileSync(path.join(dir, 'out_2.csv'), 'utf8'), 'n\n');

    const fake = path.join(dir, 'fake');
    fs.mkdirSync(fake);
    run(con, `{fn vellamar_fake_result_sets}{fn vellamar_write_csv(${fake}/f.csv)}DATABASE demo; SELECT n FROM series(2)`);
    assert.deepStrictEqual(fs.readdirSync(fake).sort(), ['f.csv', 'f_1.csv', 'f_2.csv']);
    const row = fs.readFileSync(path.join(fake, 'f.csv'), 'utf8').split('\n').slice(1).join('\n');
    assert.match(row, /,1,25,0,547,/);
    assert.ok(row.includes(`(activity type 'Database').\u00a0Cannot export results to file ${fake}/f.csv.`));
    assert.strictEqual(fs.readFileSync(path.join(fake, 'f_2.csv'), 'utf8'), 'n\n1\n2\n');

    assert.throws(() => run(con, '{fn vellamar_write_csv(/no/such/dir/out.csv)}SELECT 1'),
      /\[Error 548\] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file \/no\/such\/dir\/out.csv/);
    fs.mkdirSync(path.join(dir, 'o_1.csv'));
    assert.throws(() => run(con, `{fn vellamar_write_csv(${dir}/o.csv)}SELECT n FROM series(1); SELECT n FROM series(2)`),
      (e) => e.message.includes(`[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file ${dir}/o_1.csv`));
    // A full disk is an error, never a short file reported as written.
    if (fs.existsSync('/dev/full'))
      assert.throws(() => run(con, '{fn vellamar_write_csv(/dev/full)}SELECT * FROM demo'), /write \/dev\/full: No space left on device/);
    close(con);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopGateway(g);
  }
});

test('procedure text in pieces is joined whole by the server', async () => {
  const g = await startGateway();
  try {
    const con = connect(g.port);
    const text = longProcedure(2 * 1024 * 1024);
    run(con, text.toString('utf8'));
    let got = (await procedures(g)).pop();
    assert.strictEqual(Number(got.bytes), text.length);
    assert.strictEqual(got.sha256, crypto.createHash('sha256').update(text).digest('hex'));
    assert.strictEqual(got.pieces, `1:-8O:NY:${PIECE + 1},2:-8-:--:${PIECE},3:L8-:--:${text.length - 2 * PIECE - 1}`);

    const whole = longProcedure(999500);
    run(con, whole.toString('utf8'));
    got = (await procedures(g)).pop();
    assert.strictEqual(got.sha256, crypto.createHash('sha256').update(whole).digest('hex'));
    assert.strictEqual(got.pieces, '1:L8O:NY:999500');
    close(con);
  } finally {
    await stopGateway(g);
  }
});

// A procedure text of `pieces` pieces whose piece number `piece` (from 1) names the file.
function procedureNaming(name, piece, pieces) {
  const head = 'CREATE PROCEDURE up() BEGIN ';
  const tail = ' END';
  const size = (pieces - 1) * PIECE + 1000;
  const text = head + 'x'.repeat((piece - 1) * PIECE + 100 - head.length) + `/*elicit file=${name}*/`;
  return text + 'y'.repeat(size - text.length - tail.length) + tail;
}

test('a file that a procedure piece names is stored with the procedure', async () => {
  const g = await startGateway();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vmproc'));
  try {
    const con = connect(g.port);
    const data = crypto.randomBytes(100000);
    const file = path.join(dir, 'body.bin');
    fs.writeFileSync(file, data);
    const text = procedureNaming(file, 1, 3);
    run(con, text);
    let got = (await procedures(g)).pop();
    assert.strictEqual(got.sha256, crypto.createHash('sha256').update(text).digest('hex'));
    assert.strictEqual(got.pieces.split(',').length, 3);
    assert.strictEqual(got.files, data.toString('hex'));

    // A missing file fails the piece that named it, with the file failure as the cause; named
    // with the last piece, the text has arrived whole.
    const missing = path.join(dir, 'missing.bin');
    const failing = procedureNaming(missing, 3, 3);
    assert.throws(() => run(con, failing), (e) => e.message.includes('[Error 3580]') &&
      e.message.includes(`File ${missing} was requested by the Vellamar Database and could not be opened`) &&
      e.message.includes('No such file or directory'));
    got = (await procedures(g)).pop();
    assert.strictEqual(got.sha256, crypto.createHash('sha256').update(failing).digest('hex'));
    assert.strictEqual(got.files, '-');
    close(con);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await stopGateway(g);
  }
});
