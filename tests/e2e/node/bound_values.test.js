'use strict';
// Bound values through the JavaScript family against the emulator's tables: every type filled from
// every kind the family sends and read back, forced types, deferral above 32,000 bytes, the error
// texts of refused values and bad bind buffers.
const test = require('node:test');
const assert = require('node:assert');
const {
  startGateway, stopGateway, encodeValue, encodeRow, connect, execute, run, select, close,
} = require('./table_host.js');

const driverMessage = (e) => e.message.split('\n')[0].split('[Vellamar SQL Driver] ').pop();

// Column, type, a value per kind the family sends (text, number or bytes, typed tag) and what each
// reads back as.
const COLUMNS = [
  ['ci', 'INTEGER', ['7', 7, 7n], [7, 7, 7]],
  ['cb', 'BIGINT', ['-9000000000', 1n << 40n, { double: 3 }], [-9000000000n, 1n << 40n, 3n]],
  ['cs', 'SMALLINT', ['-300', 300, 12n], [-300, 300, 12]],
  ['ct', 'BYTEINT', ['-5', 5, { tag: 'M', text: '100' }], [-5, 5, 100]],
  ['cd', 'DECIMAL(12,2)', ['-12.34', 5, { tag: 'M', text: '9999999999.99' }], ['-12.34', '5.00', '9999999999.99']],
  ['cn', 'NUMBER', ['3.14159', -(1n << 40n), { tag: 'M', text: '-0.000001' }], ['3.14159', String(-(2 ** 40)), '-.000001']],
  ['cf', 'FLOAT', ['2.5', { double: -1.25e-300 }, 3], [2.5, -1.25e-300, 3]],
  ['cc', 'CHAR(5)', ['ab', 'h\u00e9', 'abcde'], ['ab   ', 'h\u00e9  ', 'abcde']],
  ['cv', 'VARCHAR(20)', ['h\u00e9llo', '', 42], ['h\u00e9llo', '', '42']],
  ['cy', 'VARBYTE(10)', [Buffer.from([0, 255, 16]), Buffer.alloc(0), Buffer.alloc(10, 0x7f)],
    [Buffer.from([0, 255, 16]), Buffer.alloc(0), Buffer.alloc(10, 0x7f)]],
  ['ca', 'DATE', ['2024-02-29', { tag: 'U', text: '1900-01-01' }, { tag: 'U', text: '9999-12-31' }], ['2024-02-29', '1900-01-01', '9999-12-31']],
  ['cm', 'TIME(3)', ['12:34:56.789', { tag: 'V', text: '00:00:00.000' }, { tag: 'V', text: '23:59:59.999' }],
    ['12:34:56.789', '00:00:00.000', '23:59:59.999']],
  ['cp', 'TIMESTAMP(6)', ['2024-01-02 03:04:05.123456', { tag: 'X', text: '1999-12-31 23:59:59.999999' },
    { tag: 'X', text: '2000-02-29 00:00:00.000000' }],
  ['2024-01-02 03:04:05.123456', '1999-12-31 23:59:59.999999', '2000-02-29 00:00:00.000000']],
  ['cw', 'TIME(0) WITH TIME ZONE', ['12:34:56+05:30', { tag: 'W', text: '00:00:01-11:00' }, { tag: 'W', text: '23:00:00+00:00' }],
    ['12:34:56+05:30', '00:00:01-11:00', '23:00:00+00:00']],
  ['cz', 'TIMESTAMP(0) WITH TIME ZONE', ['2024-01-02 03:04:05-08:00', { tag: 'Y', text: '2024-06-30 23:59:59+14:00' },
    { tag: 'Y', text: '1970-01-01 00:00:00+00:00' }],
  ['2024-01-02 03:04:05-08:00', '2024-06-30 23:59:59+14:00', '1970-01-01 00:00:00+00:00']],
  ['ciy', 'INTERVAL YEAR(2)', [' 12', '-99', '  0'], [' 12', '-99', '  0']],
  ['cis', 'INTERVAL DAY(2) TO SECOND(2)', [' 12 10:20:30.50', '-99 23:59:59.99', '  0 00:00:00.00'],
    [' 12 10:20:30.50', '-99 23:59:59.99', '  0 00:00:00.00']],
  ['cl', 'CLOB', ['x'.repeat(100), '\u00fc'.repeat(50), ''], ['x'.repeat(100), '\u00fc'.repeat(50), '']],
  ['co', 'BLOB', [Buffer.alloc(100, 1), Buffer.from([...Array(256).keys()]), Buffer.alloc(0)],
    [Buffer.alloc(100, 1), Buffer.from([...Array(256).keys()]), Buffer.alloc(0)]],
  ['cj', 'JSON(1000)', ['{"a":1}', '[1,2,3]', '"\u00e9"'], ['{"a":1}', '[1,2,3]', '"\u00e9"']],
  ['cx', 'XML', ['<a/>', "<b x='1'>t</b>", '<c/>'], ['<a/>', "<b x='1'>t</b>", '<c/>']],
];

for (const args of [[], ['--sip', '--lob-support']]) {
  test(`every type from every kind reads back equal ${args.join(' ')}`, async () => {
    const g = await startGateway(...args);
    try {
      const con = connect(g.port);
      run(con, 'CREATE TABLE alltypes (id INTEGER, ' + COLUMNS.map(([n, t]) => `${n} ${t}`).join(', ') + ')');
      const markers = COLUMNS.map(() => '?').concat('?').join(', ');
      for (let k = 0; k < 3; ++k) run(con, `INSERT INTO alltypes VALUES (${markers})`, [k, ...COLUMNS.map((c) => c[2][k])]);
      run(con, `INSERT INTO alltypes VALUES (${markers})`, [3, ...COLUMNS.map(() => null)]);
      const got = select(con, 'SELECT * FROM alltypes ORDER BY id');
      assert.strictEqual(got.length, 4);
      for (let k = 0; k < 3; ++k) {
        COLUMNS.forEach(([name, , , want], i) => assert.deepStrictEqual(got[k][i + 1], want[k], `${name} kind ${k}`));
      }
      assert.deepStrictEqual(got[3], [3, ...COLUMNS.map(() => null)]);
      close(con);
    } finally {
      await stopGateway(g);
    }
  });
}

test('forced types, deferral above 32,000 bytes, refusals and bad buffers', async () => {
  const g = await startGateway();
  try {
    const con = connect(g.port);
    run(con, 'CREATE TABLE forced (c CHAR(5), d DECIMAL(10,2), t TIME(3), z TIMESTAMP(6) WITH TIME ZONE, ' +
      'i INTERVAL DAY(2) TO SECOND(3), b BIGINT, l CLOB)');
    const text = '{fn VELLAMAR_PARAMETER(1, CHAR(5))}{fn VELLAMAR_PARAMETER(2, DECIMAL(10,2))}' +
      '{fn VELLAMAR_PARAMETER(3, TIME(3))}{fn VELLAMAR_PARAMETER(4, TIMESTAMP(6) WITH TIME ZONE)}' +
      '{fn VELLAMAR_PARAMETER(5, INTERVAL DAY(2) TO SECOND(3))}{fn VELLAMAR_PARAMETER(6, BIGINT)}' +
      '{fn VELLAMAR_PARAMETER(7, DATASET STORAGE FORMAT CSV)}INSERT INTO forced VALUES (?, ?, ?, ?, ?, ?, ?)';
    run(con, text, ['abcd\u00e9fg', '1.5', '01:02:03.456', '2024-03-04 05:06:07.123456+01:00', ' 12 01:02:03.456', -5n, 'a,b\n']);
    assert.deepStrictEqual(select(con, 'SELECT * FROM forced'),
      [['abcd ', '1.50', '01:02:03.456', '2024-03-04 05:06:07.123456+01:00', ' 12 01:02:03.456', -5n, 'a,b\n']]);

    run(con, 'CREATE TABLE lobs (id INTEGER, c CLOB)');
    const before = (await g.listing('elicited')).length;
    run(con, 'INSERT INTO lobs VALUES (?, ?)', [1, 'a'.repeat(32000)]);
    assert.strictEqual((await g.listing('elicited')).length, before);
    run(con, 'INSERT INTO lobs VALUES (?, ?)', [2, 'b'.repeat(32001)]);
    const lobs = (await g.listing('elicited')).slice(before);
    assert.deepStrictEqual(lobs.map((e) => [e.token, e.size, e.complete]), [['2', '32001', '1']]);
    assert.deepStrictEqual(select(con, 'SELECT c FROM lobs ORDER BY id'), [['a'.repeat(32000)], ['b'.repeat(32001)]]);

    const refused = [
      ['INSERT INTO lobs (c) VALUES (?)', encodeRow([{ tag: 'M', text: 'abc' }]), 'Parameter 1 is an invalid value'],
      ['{fn VELLAMAR_PARAMETER(1, INTEGER)}INSERT INTO lobs (id) VALUES (?)', encodeRow([5]),
        'Parameter 1 INTEGER value must be int64 not int32'],
      ['{fn VELLAMAR_PARAMETER(1, INTEGER)}INSERT INTO lobs (id) VALUES (?)', encodeRow([1n << 40n]),
        'Parameter 1 is an invalid value'],
      ['{fn VELLAMAR_PARAMETER(1, BYTE)}INSERT INTO lobs (c) VALUES (?)', encodeRow([Buffer.alloc(70000)]),
        'Parameter 1 SQL data type BYTE 692 length 70000 is too large'],
      ['INSERT INTO lobs (id) VALUES (?)', encodeRow(Array(65536).fill(1)), 'Too many bound parameter values: 65536'],
    ];
    for (const [sql, buffer, message] of refused) {
      const received = await g.received();
      assert.throws(() => execute(con, sql, buffer), (e) => driverMessage(e) === message, message);
      assert.strictEqual(await g.received(), received, `${message}: a rejected row reached the emulator`);
    }

    const good = encodeRow([3, 'ok']);
    assert.throws(() => execute(con, 'INSERT INTO lobs VALUES (?, ?)', good, good.length - 4), /cut short/);
    assert.throws(() => execute(con, 'INSERT INTO lobs VALUES (?, ?)', Buffer.concat([encodeValue(3), Buffer.from('QZZ')])),
      /unrecognized bind type/);
    assert.throws(() => execute(con, 'INSERT INTO lobs VALUES (?, ?)', encodeRow([3])), /\[Vellamar Database\] \[Error/);
    run(con, 'INSERT INTO lobs VALUES (?, ?)', [3, 'ok']);
    assert.deepStrictEqual(select(con, 'SELECT c FROM lobs WHERE id = 3'), [['ok']]);
    close(con);
  } finally {
    await stopGateway(g);
  }
});
