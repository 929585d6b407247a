'use strict';
// Loads libvellamarsql.so the way the JavaScript binding does, with koffi, and declares every
// export of the JavaScript family. Later tests reuse this: `load()` returns the functions,
// `takeText` copies a library text and releases it with jslibFreePointer.
const koffi = require('koffi');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const PROTOTYPES = [
  'void jslibParseParams(const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puLog)',
  'void jslibCreateConnection(uint64_t uLog, const char *pcVersionNumber, const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puConnHandle)',
  'void jslibCloseConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)',
  'void jslibPingConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ int32_t *pnStatus)',
  'void jslibCancelRequest(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)',
  'void jslibCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const void *pcBindValues, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)',
  'void jslibResultMetaData(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ uint64_t *puActivityCount, _Inout_ int32_t *pnColumnMetaDataByteCount, _Inout_ void **ppcColumnMetaData)',
  'void jslibFetchRow(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ int64_t *pnColumnValuesByteCount, _Inout_ void **ppcColumnValues, int64_t nDesiredRowCount)',
  'void jslibNextResult(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ uint8_t *pcAvail)',
  'void jslibCloseRows(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError)',
  'void jslibFreePointer(uint64_t uLog, void *p)',
];

function load(path = process.env.VELLAMAR_LIB) {
  const lib = koffi.load(path);
  const fns = {};
  for (const proto of PROTOTYPES) {
    const name = proto.match(/^void (\w+)\(/)[1];
    fns[name] = lib.func(proto);
  }
  return fns;
}

// Copies the NUL-terminated library text at `ptr` and frees it; null for a NULL pointer.
function takeText(fns, ptr) {
  if (!ptr) return null;
  const text = koffi.decode(ptr, 'char', -1);
  fns.jslibFreePointer(0, ptr);
  return text;
}

// The emulator program on a free loopback port; it serves until its standard input closes.
function startEmulator() {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.VELLAMAR_GATEWAY, ['--port', '0', '--address', '127.0.0.1'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: proc.stdout });
    lines.once('line', (line) => resolve({ proc, port: Number(line) }));
    proc.once('error', reject);
  });
}

function stopEmulator(gw) {
  return new Promise((resolve) => {
    gw.proc.once('exit', resolve);
    gw.proc.stdin.end();
  });
}

// Runs `fn(fns, gw)` with the library loaded and an emulator started; the emulator is stopped
// however `fn` ends.
async function withEmulator(fn) {
  const fns = load();
  const gw = await startEmulator();
  try {
    return await fn(fns, gw);
  } finally {
    await stopEmulator(gw);
  }
}

// Creates a connection from `params` (an object) and closes it again when it opened: the two
// error texts, null where the call succeeded.
function openAndClose(fns, params, version = '20.0.13') {
  const err = [null];
  const handle = [0];
  fns.jslibCreateConnection(0, version, JSON.stringify(params), err, handle);
  const openErr = takeText(fns, err[0]);
  let closeErr = null;
  if (openErr === null) {
    const closing = [null];
    fns.jslibCloseConnection(0, handle[0], closing);
    closeErr = takeText(fns, closing[0]);
  }
  return { openErr, closeErr };
}

module.exports = { koffi, load, takeText, startEmulator, stopEmulator, withEmulator, openAndClose };
