'use strict';
// The emulator program and the tagged bind and row buffers for tests that fill and read the
// emulator's tables through the JavaScript family: start/stop with `listing` for its standard-input
// commands, the big-endian tagged codec, and connect/execute/run/select/close over one loaded library.
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { koffi, load, takeText } = require('./vellamar_host.js');

const fns = load();

// The emulator program; `listing` sends a command on its standard input and collects the lines
// up to "end" (or the one line of "stats").
function startGateway(...args) {
  const proc = spawn(process.env.VELLAMAR_GATEWAY, ['--port', '0', '--address', '127.0.0.1', ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  // Lines may come before anyone waits for them: they queue until taken.
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => (waiting.length ? waiting.shift()(line) : queued.push(line)));
  const next = () => new Promise((resolve) => (queued.length ? resolve(queued.shift()) : waiting.push(resolve)));
  const gw = { proc };
  gw.listing = async (command) => {
    proc.stdin.write(command + '\n');
    if (command === 'stats') return [Object.fromEntries((await next()).split(' ').map((x) => x.split('=')))];
    const out = [];
    for (;;) {
      const line = await next();
      if (line === 'end') return out;
      out.push(Object.fromEntries(line.split(' ').slice(1).filter((x) => x.includes('='))
        .map((x) => [x.slice(0, x.indexOf('=')), x.slice(x.indexOf('=') + 1)])));
    }
  };
  gw.received = async () => Number((await gw.listing('stats'))[0].received);
  return next().then((line) => { gw.port = Number(line); return gw; });
}

function stopGateway(g) {
  return new Promise((resolve) => {
    g.proc.once('exit', resolve);
    g.proc.stdin.end();
  });
}

// Values of the big-endian tagged form: null, a text, an Int32 (a number that fits), a BigInt
// (64-bit), a double ({ double: x }), bytes (a Buffer), a typed tag ({ tag, text }), raw bytes.
function encodeValue(v) {
  const withLength = (tag, data) => {
    const head = Buffer.alloc(9);
    head.write(tag, 0);
    head.writeBigInt64BE(BigInt(data.length), 1);
    return Buffer.concat([head, data]);
  };
  if (v === null) return Buffer.from('N');
  if (typeof v === 'string') return withLength('S', Buffer.from(v, 'utf8'));
  if (typeof v === 'bigint') { const b = Buffer.alloc(9); b.write('L'); b.writeBigInt64BE(v, 1); return b; }
  if (typeof v === 'number') { const b = Buffer.alloc(5); b.write('I'); b.writeInt32BE(v, 1); return b; }
  if (Buffer.isBuffer(v)) return withLength('B', v);
  if (v.double !== undefined) { const b = Buffer.alloc(9); b.write('D'); b.writeDoubleBE(v.double, 1); return b; }
  if (v.tag) return withLength(v.tag, Buffer.from(v.text, 'utf8'));
  if (v.raw) return v.raw;
  throw new Error(`no tag for ${v}`);
}

function encodeRow(row) {
  return Buffer.concat([...row.map(encodeValue), Buffer.from('ZZ')]);
}

// Rows of a big-endian tagged buffer; texts as strings, bytes ("B") as Buffers (or as UTF-8 texts
// with `bytesAsText`).
function decodeRows(buf, { bytesAsText = false } = {}) {
  const rows = [];
  let row = [];
  let i = 0;
  while (i < buf.length) {
    const tag = String.fromCharCode(buf[i++]);
    if (tag === 'Z') {
      if (row.length === 0) break;
      rows.push(row);
      row = [];
    } else if (tag === 'N') row.push(null);
    else if (tag === 'I') { row.push(buf.readInt32BE(i)); i += 4; }
    else if (tag === 'L') { row.push(buf.readBigInt64BE(i)); i += 8; }
    else if (tag === 'D') { row.push(buf.readDoubleBE(i)); i += 8; }
    else if ('SMUVWXYB'.includes(tag)) {
      const n = Number(buf.readBigInt64BE(i));
      const data = Buffer.from(buf.subarray(i + 8, i + 8 + n));
      row.push(tag === 'B' && !bytesAsText ? data : data.toString('utf8'));
      i += 8 + n;
    } else throw new Error(`tag ${tag} at ${i - 1}`);
  }
  if (row.length) rows.push(row);
  return rows;
}

function connectWith(params) {
  const err = [null];
  const handle = [0];
  fns.jslibCreateConnection(0, '20.0.13', params, err, handle);
  const text = takeText(fns, err[0]);
  if (text) throw new Error(text);
  return handle[0];
}

// The row numbers each RushFill session received in the load messages the emulator listed after
// the first `from`, one list per session in connection order.
async function loadSessions(g, from) {
  const byCon = new Map();
  for (const m of (await g.listing('loads')).slice(from)) {
    const list = byCon.get(Number(m.connection)) || [];
    list.push(...m.rows.split(',').filter((x) => x).map(Number));
    byCon.set(Number(m.connection), list);
  }
  return [...byCon.keys()].sort((a, b) => a - b).map((k) => byCon.get(k));
}

function connect(port) {
  return connectWith(JSON.stringify({ host: '127.0.0.1', logmech: 'NONE', cop: 'false', sslmode: 'DISABLE', dbs_port: String(port) }));
}

// Logged on with a password, as the sessions of a bulk job need; `extra` adds parameters (sessions).
function connectLoggedOn(port, extra = {}) {
  return connectWith(JSON.stringify({
    host: '127.0.0.1', logmech: 'VX2', user: 'guest', password: 'please', cop: 'false', sslmode: 'DISABLE',
    dbs_port: String(port), ...extra,
  }));
}

function execute(con, sql, buffer, length = buffer.length) {
  const err = [null];
  const rows = [0];
  fns.jslibCreateRows(0, con, sql, length, buffer, err, rows);
  const text = takeText(fns, err[0]);
  if (text) throw new Error(text);
  return rows[0];
}

function closeRows(rows) {
  const err = [null];
  fns.jslibCloseRows(0, rows, err);
  assert.strictEqual(takeText(fns, err[0]), null);
}

function run(con, sql, row = []) {
  closeRows(execute(con, sql, row.length ? encodeRow(row) : Buffer.from('Z')));
}

function select(con, sql, batchRows = 100) {
  const rows = execute(con, sql, Buffer.from('Z'));
  const out = [];
  for (;;) {
    const err = [null];
    const size = [0];
    const ptr = [null];
    fns.jslibFetchRow(0, rows, err, size, ptr, batchRows);
    const text = takeText(fns, err[0]);
    if (text) throw new Error(text);
    if (!ptr[0]) break;
    const bytes = Buffer.from(koffi.decode(ptr[0], 'uint8_t', Number(size[0])));
    fns.jslibFreePointer(0, ptr[0]);
    const got = decodeRows(bytes);
    if (got.length === 0) break;
    out.push(...got);
  }
  closeRows(rows);
  return out;
}

function close(con) {
  const err = [null];
  fns.jslibCloseConnection(0, con, err);
  assert.strictEqual(takeText(fns, err[0]), null);
}

function encodeRows(rows) {
  return Buffer.concat([...rows.map((row) => Buffer.concat([...row.map(encodeValue), Buffer.from('Z')])), Buffer.from('Z')]);
}

// Sends the rows as one batch of `sql` and closes its rows; a refused batch throws.
function runBatch(con, sql, rows) {
  closeRows(execute(con, sql, encodeRows(rows)));
}

module.exports = {
  fns, startGateway, stopGateway, encodeValue, encodeRow, encodeRows, decodeRows, connect, connectLoggedOn, loadSessions, execute,
  closeRows, run, runBatch, select, close,
};
