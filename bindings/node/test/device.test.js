'use strict';
// Every method of the package against a scripted peer, with the exact request
// frames on the wire, and against the simulator.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { olvadi, Peer, Sim, frame, hex, CMD_TIMESTAMP, CMD_READ, CMD_WRITE, DEVICE_ADDRESS, PACKAGE } = require('./helpers');

// A request frame with sequence byte s: head, entries, end marker.
const request = (command, s, entries, noReply = 0) => {
  const body = hex(entries);
  const head = Buffer.from([0xf0, 0x5a, 0, 0, command & 0xff, command >> 8, s, noReply]);
  head.writeUInt16BE(body.length + 10, 2);
  return Buffer.concat([head, body, hex('a50f')]);
};

test('every method, and the frames it sends', async (t) => {
  const peer = await Peer.start();
  t.after(() => peer.close());
  peer.answerWith({
    timestamp: hex('ffffffff 00000002'),
    read: () => hex('04d2 0001e240 0123456789abcdef'),
  });
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 1000 });
  assert.equal(device.address, DEVICE_ADDRESS);
  assert.equal(device.port, peer.port);
  assert.equal(device.timeoutMs, 1000);

  assert.deepEqual(await device.timestamp(), { first: 0xffffffff, second: 2 });
  const s = peer.requests[0][6]; // a fresh handle's first byte is its own choice
  assert.deepEqual(peer.requests[0], hex(`f05a 000a 8305 ${s.toString(16).padStart(2, '0')} 00 a50f`));

  const values = await device.read([[0x10, 2], [0x11, 4], [0x20, 8]]);
  assert.deepEqual(values, [1234, 123456, hex('0123456789abcdef')]);
  assert.ok(Buffer.isBuffer(values[2]));
  assert.deepEqual(peer.requests[1], request(CMD_READ, (s + 1) & 0xff,
    '00000010 0002 0000 00000011 0004 0000 00000020 0008 0000'));

  await device.write([[0x10, 2, 0x1234], [0x20, 8, hex('0011223344556677')]]);
  assert.deepEqual(peer.requests[2], request(CMD_WRITE, (s + 2) & 0xff,
    '00000010 0002 1234 00000020 0008 0011223344556677 0000'));

  await device.write([[0x12, 1, 42]], { ack: false });
  assert.ok(await peer.received(4));
  assert.deepEqual(peer.requests[3], request(CMD_WRITE, (s + 3) & 0xff, '00000012 0001 2a 00', 1));

  // Every kind of value: 3 bytes, 4 from a bigint and from bytes, 0, 5 from a Uint8Array.
  await device.write([[0x11, 3, 0xabcdef], [0x22, 4, 0xdeadbeefn], [0x23, 4, hex('01020304')], [0x44, 0, 0],
    [0x33, 5, new Uint8Array([1, 2, 3, 4, 5])]], { ack: true });
  assert.deepEqual(peer.requests[4], request(CMD_WRITE, (s + 4) & 0xff,
    '00000011 0003 abcdef 000000 00000022 0004 deadbeef 0000 00000023 0004 01020304 0000 ' +
    '00000044 0000 0000 00000033 0005 0102030405 00'));

  await assert.rejects(device.read([]), (e) => e instanceof RangeError && e.code === 1);
  await assert.rejects(device.write([]), (e) => e instanceof RangeError && e.code === 1);
  assert.equal(peer.requests.length, 5, 'empty lists are refused, sending nothing');
  await device.close();
});

test('values of every length come back as numbers or Buffers of that length', async (t) => {
  const peer = await Peer.start();
  t.after(() => peer.close());
  peer.answerWith({ read: () => hex('abcdef 123456789a 77 ff') }); // one byte more than asked: not looked at
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port);
  t.after(() => device.close());
  assert.equal(device.timeoutMs, 1000, 'the default timeout');
  const [zero, three, five, one] = await device.read([[1, 0], [2, 3], [3, 5], [4, 1]]);
  assert.equal(zero, 0);
  assert.equal(three, 0xabcdef);
  assert.ok(Buffer.isBuffer(five) && five.length === 5);
  assert.deepEqual(five, hex('123456789a'));
  assert.equal(one, 0x77);
});

test('against the simulator: written values read back, long ones included', async (t) => {
  const sim = await Sim.start();
  t.after(() => sim.stop());
  const device = await olvadi.open(sim.address, sim.port, { timeoutMs: 2000 });
  t.after(() => device.close());
  assert.deepEqual(await device.read([[0x10, 2], [0x11, 4], [0x12, 1], [0x20, 8], [0x30, 16]]),
    [1234, 123456, 42, hex('0123456789abcdef'), Buffer.from('olvadi-sim value')]);
  const long = Buffer.alloc(1000, 0x5a);
  await device.write([[0x10, 2, 0xbeef], [0x40, 1000, long], [0x41, 4, 0xffffffffn]]);
  assert.deepEqual(await device.read([[0x41, 4], [0x40, 1000], [0x10, 2]]), [0xffffffff, long, 0xbeef]);
  const { first, second } = await device.timestamp();
  assert.ok(Number.isInteger(first) && Number.isInteger(second) && second < 1e6);
});

test('version, and the ES module entry gives the same objects', () => {
  assert.deepEqual(olvadi.version(), { major: 2, minor: 1 });
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', `
    import * as olvadi from ${JSON.stringify(path.join(PACKAGE, 'index.mjs'))};
    import cjs from ${JSON.stringify(path.join(PACKAGE, 'index.mjs'))};
    console.log(JSON.stringify({ v: olvadi.version(), names: Object.keys(olvadi).sort(),
      same: olvadi.open === cjs.open && olvadi.OlvadiError === cjs.OlvadiError }));
  `], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out), {
    v: { major: 2, minor: 1 },
    names: ['ITEMS_MAX', 'OlvadiError', 'TIMEOUT_MS_MAX', 'TimeoutError', 'default', 'open', 'resultText', 'version'],
    same: true,
  });
  assert.deepEqual(Object.keys(olvadi).sort(), ['ITEMS_MAX', 'OlvadiError', 'TIMEOUT_MS_MAX', 'TimeoutError', 'open', 'resultText', 'version']);
});

test('as many items as one call of the library takes (65,535) go in one call, in order; one more is refused', async (t) => {
  const sim = await Sim.start();
  t.after(() => sim.stop());
  const device = await olvadi.open(sim.address, sim.port, { timeoutMs: 2000 });
  t.after(() => device.close());
  const count = olvadi.ITEMS_MAX;
  const list = Array.from({ length: count }, (_, i) => (i % 3 === 0 ? [0x10, 2] : i % 3 === 1 ? [0x12, 1] : [0x20, 8]));
  const values = await device.read(list);
  assert.equal(values.length, count);
  const block = hex('0123456789abcdef');
  const wrong = values.findIndex((v, i) => (i % 3 === 2 ? !block.equals(v) : v !== (i % 3 === 0 ? 1234 : 42)));
  assert.equal(wrong, -1, `item ${wrong}: ${values[wrong]}`);
  await assert.rejects(device.read([...list, [0x10, 2]]), (e) => e instanceof RangeError && e.code === 1);
});
