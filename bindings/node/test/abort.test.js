'use strict';
// Withdrawing calls with an AbortSignal: a call that waits (behind the
// device's own calls, or for a thread) is withdrawn with nothing sent; one in
// the library runs to its end and its result goes nowhere; the device's next
// call gets its own result either way.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { olvadi, Peer, frame, hex, sleep, PACKAGE, DEVICE_ADDRESS, CMD_READ, CMD_TIMESTAMP } = require('./helpers');

const run = promisify(execFile);
const REASON = new Error('the caller gave up');

// A peer that answers each read after `delay` ms with its request's index.
async function peer(t, delay) {
  const p = await Peer.start();
  t.after(() => p.close());
  p.script = (request, index) => [{ delay, data: frame(CMD_READ, request[6], Buffer.from([index])) }];
  return p;
}

async function device(t, p, timeoutMs = 1000) {
  const d = await olvadi.open(DEVICE_ADDRESS, p.port, { timeoutMs });
  t.after(() => d.close());
  return d;
}

test('an aborted signal: every call rejects with its reason at once, nothing sent', async (t) => {
  const p = await peer(t, 0);
  const d = await device(t, p);
  const signal = AbortSignal.abort(REASON);
  for (const call of [
    () => d.timestamp({ signal }),
    () => d.read([[1, 1]], { signal }),
    () => d.write([[1, 1, 7]], { signal }),
    () => d.write([[1, 1, 7]], { ack: false, signal }),
  ]) {
    await assert.rejects(call(), (e) => e === REASON);
  }
  const plain = AbortSignal.abort(); // its reason: an AbortError DOMException
  await assert.rejects(d.read([[1, 1]], { signal: plain }), (e) => e === plain.reason && e.name === 'AbortError');
  await sleep(20);
  assert.equal(p.requests.length, 0);
  assert.deepEqual(await d.read([[1, 1]]), [0]);
});

test("a call waiting behind the device's own is withdrawn, nothing sent; the next one gets its own reply", async (t) => {
  const p = await peer(t, 150);
  const d = await device(t, p);
  const first = d.read([[1, 1]]);
  const controller = new AbortController();
  const second = d.read([[2, 1]], { signal: controller.signal });
  const third = d.read([[3, 1]]);
  await sleep(30);
  const at = performance.now();
  controller.abort(REASON);
  await assert.rejects(second, (e) => e === REASON);
  assert.ok(performance.now() - at < 100, 'rejected when aborted, not when the device answered');
  assert.deepEqual(await first, [0]);
  assert.deepEqual(await third, [1], "the third call's reply is the second request's");
  assert.deepEqual(p.requests.map((r) => r.readUInt32BE(8)), [1, 3], 'the withdrawn read never went out');
});

test('a call in the library runs to its end and its result is dropped', async (t) => {
  const p = await peer(t, 150);
  const d = await device(t, p);
  const controller = new AbortController();
  const first = d.read([[1, 1]], { signal: controller.signal });
  const second = d.read([[2, 1]]);
  await sleep(30); // the request is out
  controller.abort(REASON);
  await assert.rejects(first, (e) => e === REASON);
  assert.deepEqual(await second, [1], 'the second call waited for the first to end, and got its own reply');
  assert.equal(p.requests.length, 2);
  // A signal that aborts after its call settled changes nothing.
  const late = new AbortController();
  assert.deepEqual(await d.read([[3, 1]], { signal: late.signal }), [2]);
  late.abort(REASON);
  assert.deepEqual(await d.read([[4, 1]]), [3]);
});

test('a call waiting for a thread is withdrawn, nothing sent to its device', async (t) => {
  const silent = await Peer.start();
  const answering = await Peer.start();
  t.after(() => { silent.close(); answering.close(); });
  answering.script = (request) => [frame(CMD_TIMESTAMP, request[6], hex('0000000100000002'))];
  const { stdout } = await run(process.execPath, ['-e', `
    const olvadi = require(${JSON.stringify(PACKAGE)});
    (async () => {
      const [quiet, other] = await Promise.all(process.argv.slice(1).map((p) => olvadi.open('127.0.0.2', Number(p), { timeoutMs: 300 })));
      const held = quiet.timestamp().catch((e) => e.code); // holds the one thread for 300 ms
      const controller = new AbortController();
      const waiting = other.timestamp({ signal: controller.signal }).then(() => 'answered', (e) => e.message);
      setTimeout(() => controller.abort(new Error('withdrawn')), 50);
      console.log(JSON.stringify([await waiting, await held, await other.timestamp()]));
      await Promise.all([quiet.close(), other.close()]);
    })();
  `, String(silent.port), String(answering.port)], { env: { ...process.env, OLVADI_THREADS: '1' }, timeout: 20000 });
  assert.deepEqual(JSON.parse(stdout), ['withdrawn', 16, { first: 1, second: 2 }]);
  assert.equal(answering.requests.length, 1, 'only the call after the withdrawn one went out');
});

test('a signal that is not an AbortSignal is refused, nothing sent', async (t) => {
  const p = await peer(t, 0);
  const d = await device(t, p);
  for (const signal of [null, 1, {}, { aborted: 'no' }]) {
    await assert.rejects(d.read([[1, 1]], { signal }), /^TypeError: options\.signal must be an AbortSignal/);
    await assert.rejects(d.timestamp({ signal }), TypeError);
    await assert.rejects(d.write([[1, 1, 0]], { signal }), TypeError);
  }
  await assert.rejects(d.read([[1, 1]], 5), /^TypeError: options must be an object/);
  assert.equal(p.requests.length, 0);
});
