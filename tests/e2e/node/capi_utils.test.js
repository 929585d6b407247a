'use strict';
// The JavaScript family's utility calls: parameter parsing, the free call and combined JSON.
const test = require('node:test');
const assert = require('node:assert');
const { load, takeText } = require('./vellamar_host.js');

const fns = load();

test('parse parameters writes the log bits on success only', () => {
  const err = [null];
  const log = [77];
  fns.jslibParseParams('{"host":"127.0.0.1","LOG":"9"}', err, log);
  assert.strictEqual(err[0], null);
  assert.strictEqual(Number(log[0]), 9);

  const bad = [null];
  const kept = [77];
  fns.jslibParseParams('{"unterminated', bad, kept);
  assert.ok(takeText(fns, bad[0]).length > 0);
  assert.strictEqual(Number(kept[0]), 77);
});

test('free accepts NULL', () => {
  fns.jslibFreePointer(0, null);
});

test('combined JSON through the by-value export is byte-exact', () => {
  const { koffi } = require('./vellamar_host.js');
  const lib = koffi.load(process.env.VELLAMAR_LIB);
  const combine = lib.func('void libCombineJSON(const char *a, const char *b, _Inout_ void **ppcError, _Inout_ void **ppcCombined)');
  const err = [null];
  const out = [null];
  combine('{"c":"t","b":{"x":"1"},"n":1e21}', '{"b":{"y":"2"},"a":"<&>"}', err, out);
  assert.strictEqual(err[0], null);
  assert.strictEqual(takeText(fns, out[0]), '{"a":"\\u003c\\u0026\\u003e","b":{"y":"2"},"c":"t","n":1e+21}');

  const bad = [null];
  const untouched = [null];
  combine('[]', '{}', bad, untouched);
  assert.strictEqual(untouched[0], null);
  assert.strictEqual(takeText(fns, bad[0]), 'json: cannot read array as an object');
});
