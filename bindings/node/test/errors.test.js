'use strict';
// Each failure with its class and code: the device's (silent, wrong sequence,
// malformed replies), bad arguments (nothing sent), a closed device, the
// result table against the header, and the library's lookup.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { olvadi, Peer, frame, hex, commandOf, sleep, HEADER, PACKAGE, DEVICE_ADDRESS, CMD_READ } = require('./helpers');
const { RESULTS } = require('../lib/results');
const { libraryPath } = require('../lib/library');

const { OlvadiError, TimeoutError } = olvadi;

test('the result table is the list in include/olvadi.h', () => {
  const listed = [...fs.readFileSync(HEADER, 'utf8').matchAll(/X\((OLVADI_\w+),\s*(\d+),\s*"([^"]*)"\)/g)]
    .map(([, name, code, text]) => [name, Number(code), text]);
  assert.equal(listed.length, 17);
  assert.deepEqual(RESULTS.map((r) => [...r]), listed);
});

test('error classes', () => {
  const timeout = new TimeoutError(16, 'read of 3 items from 127.0.0.2:5020');
  assert.ok(timeout instanceof OlvadiError && timeout instanceof Error);
  assert.equal(timeout.name, 'TimeoutError');
  assert.equal(timeout.text, 'no reply from the device within the timeout');
  assert.equal(timeout.message, 'no reply from the device within the timeout (16): read of 3 items from 127.0.0.2:5020');
  const other = new OlvadiError(5);
  assert.equal(other.name, 'OlvadiError');
  assert.equal(other.text, 'unknown result code');
  assert.equal(other.message, 'unknown result code (5)');
});

// A device that answers every request with what reply(request) makes.
async function deviceAnswering(t, reply, timeoutMs = 300) {
  const peer = await Peer.start();
  peer.script = (request, index) => [reply(request, index)].flat().filter(Boolean);
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs });
  t.after(async () => { await device.close(); peer.close(); });
  return { peer, device };
}

const READ = [[0x10, 2], [0x11, 4]];
const VALUES = hex('04d2 0001e240');

test('failures of the device, each with its class and code', async (t) => {
  const cases = [
    ['silent device', () => [], TimeoutError, 16],
    ['wrong sequence byte', (r) => frame(commandOf(r), (r[6] + 100) & 0xff, VALUES), OlvadiError, 11],
    ['too short to be a frame', () => hex('f05a0009'), OlvadiError, 8],
    ['wrong end marker', (r) => { const f = frame(CMD_READ, r[6], VALUES); f[f.length - 1] = 0; return f; }, OlvadiError, 8],
    ['not a reply', (r) => frame(CMD_READ, r[6], VALUES, { flags: 0 }), OlvadiError, 12],
    ['another command', (r) => frame(0x1183, r[6], VALUES), OlvadiError, 9],
    ['reply too short for the values', (r) => frame(CMD_READ, r[6], hex('04d2 0001')), OlvadiError, 10],
  ];
  for (const [name, reply, cls, code] of cases) {
    await t.test(name, async (t) => {
      const { device } = await deviceAnswering(t, reply);
      const started = performance.now();
      const error = await device.read(READ).then(() => assert.fail('read succeeded'), (e) => e);
      assert.equal(error.constructor, cls);
      assert.equal(error.code, code);
      assert.equal(error.text, require('../lib/results').resultText(code));
      assert.match(error.message, new RegExp(`\\(${code}\\): read of 2 items from 127\\.0\\.0\\.2:\\d+$`));
      if (code === 16) assert.ok(performance.now() - started >= 290, 'waited out the timeout');
    });
  }
  await t.test('timestamp of the wrong size', async (t) => {
    const { device } = await deviceAnswering(t, (r) => frame(commandOf(r), r[6], hex('00000001 000002')));
    await assert.rejects(device.timestamp(), (e) => e.constructor === OlvadiError && e.code === 13);
  });
  await t.test('write not acknowledged', async (t) => {
    const { device } = await deviceAnswering(t, () => []);
    await assert.rejects(device.write([[1, 1, 1]]), (e) => e instanceof TimeoutError && e.code === 16);
    await device.write([[1, 1, 1]], { ack: false }); // waits for nothing
  });
});

// [what, call, class, message]: bad arguments, refused before anything is sent.
const BAD = [
  ['items not an array', (d) => d.read('0x10'), TypeError, /^items must be an array of \[id, length\] pairs, not string$/],
  ['item not a pair', (d) => d.read([[0x10, 2], [0x11]]), TypeError, /^items\[1\]: an array is not an \[id, length\] pair$/],
  ['id outside 32 bits', (d) => d.read([[0x1_0000_0000, 2]]), RangeError, /^items\[0\]: id 4294967296 is not in 0 to 4294967295 \(32 bits\)$/],
  ['negative id', (d) => d.read([[-1, 2]]), RangeError, /^items\[0\]: id -1 is not in 0 to 4294967295/],
  ['id not an integer', (d) => d.read([[1.5, 2]]), RangeError, /^items\[0\]: id 1\.5 is not an integer$/],
  ['id a string', (d) => d.read([['16', 2]]), TypeError, /^items\[0\]: id must be an integer, not string$/],
  ['length outside 16 bits', (d) => d.read([[1, 2], [2, 65536]]), RangeError, /^items\[1\]: length 65536 is not in 0 to 65535 \(16 bits\)$/],
  ['read longer than a datagram', (d) => d.read([[1, 65498]]), RangeError, /^invalid argument \(1\): read of 1 item from 127\.0\.0\.2:\d+$/],
  ['write longer than a datagram', (d) => d.write([[1, 65491, Buffer.alloc(65491)]]), RangeError, /^invalid argument \(1\): write of 1 item to /],
  ['empty list', (d) => d.read([]), RangeError, /^the list of items is empty$/],
  ['too many items', (d) => d.write(Array(65536).fill([1, 1, 1])), RangeError, /^65536 items: one call takes at most 65535$/],
  ['value too big', (d) => d.write([[1, 2, 0x10000]]), RangeError, /^items\[0\]: value 65536 does not fit 2 bytes \(0 to 65535\)$/],
  ['negative value', (d) => d.write([[1, 1, -1]]), RangeError, /^items\[0\]: value -1 does not fit 1 byte/],
  ['bigint too big', (d) => d.write([[1, 4, 1n << 32n]]), RangeError, /^items\[0\]: value 4294967296 does not fit 4 bytes/],
  ['value for length 0', (d) => d.write([[1, 0, 1]]), RangeError, /does not fit 0 bytes \(length 0 carries only 0\)$/],
  ['Buffer of the wrong size', (d) => d.write([[1, 8, Buffer.alloc(7)]]), RangeError, /^items\[0\]: the value has 7 bytes, its length is 8$/],
  ['number for a long value', (d) => d.write([[1, 8, 5]]), TypeError, /^items\[0\]: a value of length 8 must be a Buffer or Uint8Array, not number$/],
  ['string value', (d) => d.write([[1, 2, '12']]), TypeError, /^items\[0\]: a value of length 2 must be an integer/],
  ['item not a triple', (d) => d.write([[1, 2]]), TypeError, /^items\[0\]: an array is not an \[id, length, value\] triple$/],
  ['ack not a boolean', (d) => d.write([[1, 1, 1]], { ack: 1 }), TypeError, /^options\.ack must be a boolean, not number$/],
];

test('bad arguments reject with TypeError or RangeError, and nothing is sent', async (t) => {
  const peer = await Peer.start();
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 300 });
  t.after(async () => { await device.close(); peer.close(); });
  for (const [what, call, cls, message] of BAD) {
    const error = await call(device).then(() => assert.fail(`${what}: succeeded`), (e) => e);
    assert.equal(error.constructor, cls, `${what}: ${error}`);
    assert.match(error.message, message, what);
  }
  await sleep(50);
  assert.equal(peer.requests.length, 0, 'the peer saw no datagram');
});

test('bad arguments to open, and addresses the library refuses with code 1', async (t) => {
  const cases = [
    [['127.0.0.2', 0], RangeError, /^port 0 is not in 1 to 65535$/],
    [['127.0.0.2', 65536], RangeError, /^port 65536 is not in 1 to 65535$/],
    [['127.0.0.2', '5020'], TypeError, /^port must be an integer, not string$/],
    [[0x7f000002, 5020], TypeError, /^address must be a string, not number$/],
    [['127.0.0.2\0x', 5020], TypeError, /holds a NUL character$/],
    [['127.0.0.2', 5020, { timeoutMs: 4294968 }], RangeError, /^options\.timeoutMs 4294968 is not in 0 to 4294967/],
    [['127.0.0.2', 5020, { timeoutMs: '1' }], TypeError, /^options\.timeoutMs must be an integer, not string$/],
    [['127.0.0.2', 5020, 500], TypeError, /^options must be an object, not number$/],
  ];
  for (const [args, cls, message] of cases) {
    await assert.rejects(olvadi.open(...args), (e) => e.constructor === cls && message.test(e.message), String(args));
  }
  for (const address of ['localhost', 'device.example', '1.2.3', '256.0.0.1', '']) {
    await assert.rejects(olvadi.open(address, 5020),
      (e) => e.constructor === RangeError && e.code === 1 && e.text === 'invalid argument' &&
        e.message === `invalid argument (1): open of ${address}:5020`);
  }
});

test('after close every call rejects with code 2; close any number of times', async (t) => {
  const peer = await Peer.start();
  peer.answerWith();
  t.after(() => peer.close());
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 300 });
  await device.timestamp();
  assert.equal(device.closed, false);
  await Promise.all([device.close(), device.close()]);
  await device.close();
  assert.equal(device.closed, true);
  const sent = peer.requests.length;
  for (const call of [() => device.timestamp(), () => device.read([[1, 1]]), () => device.write([[1, 1, 1]]),
    () => device.write([[1, 1, 1]], { ack: false }), () => device.read([]), () => device.read('bad'),
    () => device.write([[1, 2, 1 << 20]])]) {
    await assert.rejects(call(), (e) => e.constructor === OlvadiError && e.code === 2 && e.text === 'not a valid handle');
  }
  assert.equal(peer.requests.length, sent);
});

test('library lookup: OLVADI_LIBRARY, the bundled library, or an error naming both', () => {
  const native = path.join(PACKAGE, 'native');
  assert.equal(libraryPath({ OLVADI_LIBRARY: '/opt/x/libolvadi.so.2' }, 'linux-x64'), '/opt/x/libolvadi.so.2');
  assert.throws(() => libraryPath({}, 'darwin-arm64'),
    /^Error: olvadi: no bundled olvadi library for darwin-arm64 \(this package carries one for linux-x64 and win32-x64\); set OLVADI_LIBRARY to the path of the olvadi library/);
  if (!fs.existsSync(path.join(native, 'win32-x64', 'olvadi.dll'))) {
    assert.throws(() => libraryPath({}, 'win32-x64'), /win32-x64 \(.*olvadi\.dll is missing\); set OLVADI_LIBRARY/);
  }
  // What a user sees: the error from the first call, not from require.
  const out = execFileSync(process.execPath, ['-e', `
    Object.defineProperty(process, 'arch', { value: 'riscv64' });
    const olvadi = require(${JSON.stringify(PACKAGE)});
    olvadi.open('127.0.0.2', 5020).catch((e) => console.log(e.message));
  `], { encoding: 'utf8', env: { ...process.env, OLVADI_LIBRARY: '' } });
  assert.match(out, /^olvadi: no bundled olvadi library for linux-riscv64 .*set OLVADI_LIBRARY/);
  const missing = execFileSync(process.execPath, ['-e', `
    require(${JSON.stringify(PACKAGE)}).open('127.0.0.2', 5020).catch((e) => console.log(e.message));
  `], { encoding: 'utf8', env: { ...process.env, OLVADI_LIBRARY: '/nonexistent/libolvadi.so.2' } });
  assert.match(missing, /^olvadi: cannot load the olvadi library \/nonexistent\/libolvadi\.so\.2 \(from OLVADI_LIBRARY\)/);
});
