'use strict';
// The C interface from Node with koffi (the jslib* family, big-endian tagged values): connects,
// creates a table, inserts three bound rows in one request and fetches them back in one batch.
//
//   VELLAMAR_LIB=/path/to/libvellamarsql.so VELLAMAR_CONNECT='{"host": "...", ...}' node example.js
const koffi = require('koffi');

const lib = koffi.load(process.env.VELLAMAR_LIB);
const jslibCreateConnection = lib.func('void jslibCreateConnection(uint64_t uLog, const char *pcVersionNumber, const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puConnHandle)');
const jslibCreateRows = lib.func('void jslibCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const void *pcBindValues, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)');
const jslibFetchRow = lib.func('void jslibFetchRow(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ int64_t *pnColumnValuesByteCount, _Inout_ void **ppcColumnValues, int64_t nDesiredRowCount)');
const jslibCloseRows = lib.func('void jslibCloseRows(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError)');
const jslibCloseConnection = lib.func('void jslibCloseConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)');
const jslibFreePointer = lib.func('void jslibFreePointer(uint64_t uLog, void *p)');

// Throws the library's error text, if the slot holds one; the text is ours to free.
function check(error) {
  if (!error[0]) return;
  const text = koffi.decode(error[0], 'char', -1);
  jslibFreePointer(0, error[0]);
  throw new Error(text);
}

// Bind values: null is N, a number I (4 bytes), a string S, { tag, text } that typed tag.
function encode(rows) {
  const parts = [];
  for (const row of rows) {
    for (const v of row) {
      if (v === null) parts.push(Buffer.from('N'));
      else if (typeof v === 'number') { const b = Buffer.alloc(5, 'I'); b.writeInt32BE(v, 1); parts.push(b); }
      else {
        const { tag, text } = typeof v === 'string' ? { tag: 'S', text: v } : v;
        const head = Buffer.alloc(9, tag);
        head.writeBigInt64BE(BigInt(Buffer.byteLength(text)), 1);
        parts.push(head, Buffer.from(text));
      }
    }
    parts.push(Buffer.from('Z'));
  }
  parts.push(Buffer.from('Z'));
  return Buffer.concat(parts);
}

// A fetched batch: rows of values, each row closed by Z, the batch by one more Z.
function decode(buf) {
  const rows = [];
  let row = [];
  for (let i = 0; i < buf.length;) {
    const tag = String.fromCharCode(buf[i++]);
    if (tag === 'Z') {
      if (row.length === 0) break;
      rows.push(row);
      row = [];
    } else if (tag === 'N') row.push(null);
    else if (tag === 'I') { row.push(buf.readInt32BE(i)); i += 4; }
    else if (tag === 'L') { row.push(buf.readBigInt64BE(i)); i += 8; }
    else if (tag === 'D') { row.push(buf.readDoubleBE(i)); i += 8; }
    else { // S M U V W X Y B: an 8-byte length, then the bytes
      const n = Number(buf.readBigInt64BE(i));
      row.push(buf.toString('utf8', i + 8, i + 8 + n));
      i += 8 + n;
    }
  }
  return rows;
}

// Runs one request with its bind rows; returns the rows handle.
function request(con, sql, rows = []) {
  const values = encode(rows);
  const error = [null];
  const handle = [0];
  jslibCreateRows(0, con, sql, values.length, values, error, handle);
  check(error);
  return handle[0];
}

function closeRows(handle) {
  const error = [null];
  jslibCloseRows(0, handle, error);
  check(error);
}

const error = [null];
const con = [0];
jslibCreateConnection(0, '20.0.13', process.env.VELLAMAR_CONNECT, error, con);
check(error);
closeRows(request(con[0], 'CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DECIMAL(6,2), picked DATE)'));
closeRows(request(con[0], 'INSERT INTO fruit VALUES (?, ?, ?, ?)', [
  [1, 'apple', { tag: 'M', text: '1.5' }, { tag: 'U', text: '2024-01-31' }],
  [2, 'pear', null, { tag: 'U', text: '2024-02-29' }],
  [3, 'plum', { tag: 'M', text: '12.25' }, null],
]));
const rows = request(con[0], 'SELECT id, name, price, picked FROM fruit ORDER BY id');
for (;;) {
  const size = [0];
  const batch = [null];
  jslibFetchRow(0, rows, error, size, batch, -1); // -1: every remaining row of the result set
  check(error);
  if (!batch[0] || Number(size[0]) === 0) break; // no more rows in this result set
  const bytes = Buffer.from(koffi.decode(batch[0], 'uint8_t', Number(size[0])));
  jslibFreePointer(0, batch[0]);
  for (const values of decode(bytes)) console.log(values.map((v) => (v === null ? 'NULL' : String(v))).join(' | '));
}
closeRows(rows);
jslibCloseConnection(0, con[0], error);
check(error);
