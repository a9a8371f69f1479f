'use strict';
// bindings/contract-cases.json, the cases every binding runs, against a
// silent device: the same bad input gives a RangeError (code 1) or TypeError
// with nothing sent, and a device that never answers a TimeoutError, as in
// every other binding.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { olvadi, Peer, DEVICE_ADDRESS, HEADER, ROOT, sleep } = require('./helpers');

const CASES = JSON.parse(fs.readFileSync(path.join(ROOT, 'bindings', 'contract-cases.json'), 'utf8'));
const DEVICE_TIMEOUT_MS = CASES.device_timeout_ms;

// An item's value as a case gives it: a number (a bigint beyond 2^53 would
// not be exact; the cases stay below), hex digits (bytes), { zeros: n }, or
// null (none).
function valueOf(value) {
  if (typeof value === 'string') return Buffer.from(value, 'hex');
  if (value !== null && typeof value === 'object') return Buffer.alloc(value.zeros);
  return value;
}

function itemsOf(spec) {
  const items = spec.items.map((item) => item.map((v, i) => (i === 2 ? valueOf(v) : v)));
  if (spec.repeat === undefined) return items;
  return Array.from({ length: spec.repeat }, (_, i) => items[i % items.length]);
}

async function run(spec, port) {
  if (spec.call === 'open') {
    const device = await olvadi.open(spec.address ?? DEVICE_ADDRESS, spec.port ?? port,
      { timeoutMs: spec.timeout_ms ?? DEVICE_TIMEOUT_MS });
    await device.close();
    return;
  }
  const device = await olvadi.open(DEVICE_ADDRESS, port, { timeoutMs: DEVICE_TIMEOUT_MS });
  try {
    if (spec.call === 'timestamp') await device.timestamp();
    else if (spec.call === 'read') await device.read(itemsOf(spec));
    else await device.write(itemsOf(spec));
  } finally {
    await device.close();
  }
}

for (const spec of CASES.cases) {
  const skip = spec.skip?.node;
  test(spec.name, { skip }, async (t) => {
    const peer = await Peer.start();
    t.after(() => peer.close());
    const outcome = await run(spec, peer.port).then(() => null, (e) => e);
    if (spec.expect === 'ok') {
      assert.equal(outcome, null);
    } else if (spec.expect === 'argument') {
      // A number out of its range or an empty list: RangeError, code 1. A
      // value of the wrong kind (null for bytes): TypeError.
      assert.ok(outcome instanceof RangeError || outcome instanceof TypeError, String(outcome));
      if (outcome instanceof RangeError) assert.deepEqual([outcome.code, outcome.text], [1, 'invalid argument']);
      await sleep(50);
      assert.equal(peer.requests.length, 0, 'nothing sent');
    } else {
      assert.ok(outcome instanceof olvadi.TimeoutError, String(outcome));
      assert.deepEqual([outcome.code, outcome.text], [16, olvadi.resultText(16)]);
      assert.ok(peer.requests.length >= 1);
    }
  });
}

test('the limits are the header\'s', () => {
  const header = fs.readFileSync(HEADER, 'utf8');
  const macros = Object.fromEntries([...header.matchAll(/#define (OLVADI_\w+_MAX) (\d+)u/g)].map((m) => [m[1], Number(m[2])]));
  assert.deepEqual(macros, { OLVADI_TIMEOUT_MS_MAX: olvadi.TIMEOUT_MS_MAX, OLVADI_ITEMS_MAX: olvadi.ITEMS_MAX });
});

const HINTS = CASES.bind_hints;
const hint = (cause, fields) => HINTS[cause].replace(/\{(\w+)\}/g, (_, name) => String(fields[name]));

test('a second handle to a device names the port and what to try', async (t) => {
  const peer = await Peer.start();
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: DEVICE_TIMEOUT_MS });
  t.after(async () => { await device.close(); peer.close(); });
  await assert.rejects(olvadi.open(DEVICE_ADDRESS, peer.port), (e) => e instanceof olvadi.OlvadiError && e.code === 15 &&
    e.message === `${olvadi.resultText(15)} (15): ${hint('held', { port: peer.port, address: DEVICE_ADDRESS })}`);
});

test('a device on the host\'s own address is told to move', async (t) => {
  // The library would bind 127.0.0.1:P and aim at 127.0.0.1:P, the very
  // endpoint it holds: 15 whether anything listens there or not, nothing sent.
  const peer = await Peer.start();
  t.after(() => peer.close());
  await assert.rejects(olvadi.open('127.0.0.1', peer.port), (e) => e.code === 15 &&
    e.message.endsWith(hint('own_address', { port: peer.port, address: '127.0.0.1' })));
  assert.equal(peer.requests.length, 0);
});

test('a port below the unprivileged start names the capability', async (t) => {
  // The library binds the device's port number on this host: as nobody, a
  // device on port 502 gives 15 and the capability to ask for; with the
  // capability the same handle opens. Nothing is sent either way.
  const { spawnSync } = require('node:child_process');
  const start = process.platform === 'linux'
    ? Number(fs.readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8')) : 0;
  const setpriv = spawnSync('setpriv', ['--version']);
  if (typeof process.geteuid !== 'function' || process.geteuid() !== 0 || setpriv.error || start <= 502) {
    t.skip('needs root, setpriv and a host where port 502 needs privilege');
    return;
  }
  const script = `require(${JSON.stringify(path.resolve(__dirname, '..'))}).open('127.0.7.2', 502)` +
    '.then((d) => d.close().then(() => console.log("opened")), (e) => console.log(e.code, e.message))';
  const nobody = ['--reuid=65534', '--regid=65534', '--clear-groups'];
  const run = (extra) => spawnSync('setpriv', [...nobody, ...extra, process.execPath, '-e', script],
    { encoding: 'utf8', cwd: '/' });
  const without = run([]);
  assert.equal(without.stdout.trim(),
    `15 ${olvadi.resultText(15)} (15): ${hint('privileged', { port: 502, address: '127.0.7.2', start })}`, without.stderr);
  const capable = run(['--inh-caps=+net_bind_service', '--ambient-caps=+net_bind_service']);
  assert.equal(capable.stdout.trim(), 'opened', capable.stderr);
});
