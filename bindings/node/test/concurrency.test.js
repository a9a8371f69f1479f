'use strict';
// Waiting: a late reply, the order of calls on one device, many devices at
// once, close during a call, the event loop kept free, and the thread limit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const { olvadi, Peer, frame, hex, commandOf, sleep, PACKAGE, HEADER, DEVICE_ADDRESS, CMD_READ, CMD_TIMESTAMP } = require('./helpers');

const { TimeoutError, OlvadiError } = olvadi;
const run = promisify(execFile);

async function peers(t, n) {
  const list = await Promise.all(Array.from({ length: n }, () => Peer.start()));
  t.after(() => list.forEach((p) => p.close()));
  return list;
}

// n peers on one port, peer k on 127.0.37.(first + k).
async function peersOnOnePort(t, n, first) {
  const list = await Peer.onOnePort(Array.from({ length: n }, (_, k) => `127.0.37.${first + k}`));
  t.after(() => list.forEach((p) => p.close()));
  return list;
}

test('a late reply does not fail the next read', async (t) => {
  const [peer] = await peers(t, 1);
  peer.script = (request, index) => {
    const payload = index === 0 ? hex('0001') : hex('0002');
    // The first reply comes after the read gave up; it arrives while the
    // second read waits for its own.
    return [{ delay: index === 0 ? 350 : 200, data: frame(CMD_READ, request[6], payload) }];
  };
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 250 });
  t.after(() => device.close());
  await assert.rejects(device.read([[0x10, 2]]), (e) => e instanceof TimeoutError && e.code === 16);
  assert.deepEqual(await device.read([[0x10, 2]]), [2]);
  assert.equal(peer.requests.length, 2);
});

test('calls on one device run one at a time, in the order made', async (t) => {
  const [peer] = await peers(t, 1);
  const overlaps = [];
  peer.script = (request, index) => {
    if (index !== peer.sent) overlaps.push(index); // a request before the previous one was answered
    const command = commandOf(request);
    // A read is answered with the request's index, so that each read shows whose reply it got.
    const payload = command === CMD_READ ? Buffer.from([index]) : command === CMD_TIMESTAMP ? Buffer.alloc(8) : Buffer.alloc(0);
    return [{ delay: 1 + (index * 7) % 5, data: frame(command, request[6], payload) }];
  };
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 2000 });
  t.after(() => device.close());
  const settled = [];
  const calls = [];
  for (let i = 0; i < 30; i++) {
    const call = i % 3 === 0 ? device.read([[i, 1]]) : i % 3 === 1 ? device.write([[i, 1, i]]) : device.timestamp();
    calls.push(call.then((v) => { settled.push(i); return v; }));
  }
  const results = await Promise.all(calls);
  assert.deepEqual(settled, [...Array(30).keys()], 'settled in the order made');
  assert.deepEqual(overlaps, [], 'no request before the previous reply');
  const ids = peer.requests.map((r) => (commandOf(r) === CMD_TIMESTAMP ? 'ts' : r.readUInt32BE(8)));
  assert.deepEqual(ids, [...Array(30).keys()].map((i) => (i % 3 === 2 ? 'ts' : i)));
  const first = peer.requests[0][6];
  assert.deepEqual(peer.requests.map((r) => r[6]), peer.requests.map((_, i) => (first + i) & 0xff));
  for (let i = 0; i < 30; i += 3) assert.deepEqual(results[i], [i], `read ${i} got its own reply`);
});

test('16 devices at once, 8 of them silent, all settle within about one timeout', async (t) => {
  const TIMEOUT = 300;
  const list = await peersOnOnePort(t, 16, 1);
  list.forEach((peer, i) => { if (i % 2 === 0) peer.answerWith({ timestamp: hex(`0000000${i.toString(16)} 00000000`) }); });
  const devices = await Promise.all(list.map((p) => olvadi.open(p.address, p.port, { timeoutMs: TIMEOUT })));
  t.after(() => Promise.all(devices.map((d) => d.close())));
  const start = performance.now();
  const times = new Array(16);
  const settling = Promise.all(devices.map((d, i) => d.timestamp().then(
    (v) => { times[i] = performance.now() - start; return v.first; },
    (e) => { times[i] = performance.now() - start; return e; })));
  // libuv's threads (fs, dns, crypto) are not the ones waiting.
  await Promise.all(Array.from({ length: 8 }, () => fs.promises.readFile(HEADER)));
  const files = performance.now() - start;
  const outcomes = await settling;
  const all = performance.now() - start;
  assert.ok(files < 150, `8 file reads took ${files.toFixed(0)} ms while the devices waited`);
  const answered = times.filter((_, i) => i % 2 === 0);
  const silent = times.filter((_, i) => i % 2 === 1);
  t.diagnostic(`16 devices on one port (${list[0].port}), 8 silent at ${TIMEOUT} ms: all settled in ${all.toFixed(0)} ms; ` +
    `answered ones in at most ${Math.max(...answered).toFixed(0)} ms, silent ones ${Math.min(...silent).toFixed(0)} to ${Math.max(...silent).toFixed(0)} ms`);
  outcomes.forEach((o, i) => {
    if (i % 2 === 0) assert.equal(o, i);
    else assert.ok(o instanceof TimeoutError && o.code === 16, `device ${i}: ${o}`);
  });
  assert.ok(Math.min(...silent) >= TIMEOUT - 10);
  assert.ok(Math.max(...answered) < 200, 'answered devices did not wait behind silent ones');
  assert.ok(all < 1.6 * TIMEOUT, `all settled in ${all.toFixed(0)} ms`);
});

test('the event loop runs while a call waits', async (t) => {
  const [peer] = await peers(t, 1);
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 300 });
  t.after(() => device.close());
  let ticks = 0;
  const timer = setInterval(() => ticks++, 10);
  await assert.rejects(device.read([[1, 1]]), TimeoutError);
  clearInterval(timer);
  assert.ok(ticks >= 15, `${ticks} ticks of 10 ms in a wait of 300 ms`);
});

test('close during a call waits for the call; calls after close reject at once', async (t) => {
  const [peer] = await peers(t, 1);
  peer.script = (request) => [{ delay: 200, data: frame(CMD_READ, request[6], hex('1234')) }];
  const device = await olvadi.open(DEVICE_ADDRESS, peer.port, { timeoutMs: 1000 });
  const events = [];
  const read = device.read([[0x10, 2]]).then((v) => { events.push('read'); return v; });
  await sleep(20); // the request is out, its reply 200 ms away
  const closing = device.close().then(() => events.push('closed'));
  await assert.rejects(device.read([[0x10, 2]]), (e) => e.constructor === OlvadiError && e.code === 2);
  events.push('rejected');
  assert.deepEqual(await read, [0x1234]);
  await closing;
  assert.deepEqual(events, ['rejected', 'read', 'closed']);
  assert.equal(peer.requests.length, 1);
});

// A script in a process of its own, with the peer's ports as argv.
async function child(script, args, env = {}) {
  const { stdout } = await run(process.execPath, ['-e', script, ...args.map(String)], {
    env: { ...process.env, ...env }, timeout: 20000,
  });
  return stdout.trim();
}

test('a pending call keeps the process alive; an idle package does not', async (t) => {
  const [peer] = await peers(t, 1);
  const out = await child(`
    const olvadi = require(${JSON.stringify(PACKAGE)});
    olvadi.open('127.0.0.2', Number(process.argv[1]), { timeoutMs: 200 })
      .then((d) => d.timestamp().catch((e) => console.log('settled', e.name, e.code)));
  `, [peer.port]);
  // The process left by itself after the rejection: the device was never
  // closed, and its thread does not hold the process.
  assert.equal(out, 'settled TimeoutError 16');
});

test('beyond OLVADI_THREADS, calls wait for a free thread', async (t) => {
  const list = await peersOnOnePort(t, 4, 101);
  const out = await child(`
    const olvadi = require(${JSON.stringify(PACKAGE)});
    (async () => {
      const endpoints = process.argv.slice(1).map((e) => e.split(':'));
      const devices = await Promise.all(endpoints.map(([a, p]) => olvadi.open(a, Number(p), { timeoutMs: 200 })));
      const start = performance.now();
      await Promise.all(devices.map((d) => d.timestamp().catch(() => {})));
      console.log(Math.round(performance.now() - start));
      await Promise.all(devices.map((d) => d.close()));
    })();
  `, list.map((p) => `${p.address}:${p.port}`), { OLVADI_THREADS: '2' });
  const took = Number(out);
  t.diagnostic(`4 silent devices on one port at 200 ms on 2 threads: ${took} ms`);
  assert.ok(took >= 390, `${took} ms: two rounds of waits`);
});

test('a burst of calls while one thread idles starts a thread for each device beyond it', async (t) => {
  // One thread idles after a first call; then four silent devices are called
  // in one tick. The idle thread takes one of them, and a thread starts for
  // each of the others: a signal already sent to the idle thread does not
  // count for the next call, or three devices would wait in line behind a
  // silent one.
  const list = await peersOnOnePort(t, 4, 131);
  const out = await child(`
    const olvadi = require(${JSON.stringify(PACKAGE)});
    const { library } = require(${JSON.stringify(require.resolve('../lib/library'))});
    (async () => {
      const endpoints = process.argv.slice(1).map((e) => e.split(':'));
      const devices = await Promise.all(endpoints.map(([a, p]) => olvadi.open(a, Number(p), { timeoutMs: 400 })));
      await devices[0].timestamp().catch(() => {});
      const idle = library().stats();
      const start = performance.now();
      await Promise.all(devices.map((d) => d.timestamp().catch(() => {})));
      const took = Math.round(performance.now() - start);
      console.log(JSON.stringify({ idle, took, after: library().stats() }));
      await Promise.all(devices.map((d) => d.close()));
    })();
  `, list.map((p) => `${p.address}:${p.port}`), { OLVADI_THREADS: '4' });
  const { idle, took, after } = JSON.parse(out);
  t.diagnostic(`4 silent devices at 400 ms, one thread idle before: ${took} ms, ${after.threads} threads`);
  assert.equal(idle.threads, 1);
  assert.equal(after.threads, 4);
  assert.ok(took < 1200, `${took} ms: the devices waited in line`);
});

// The native part's figures: threads started and idle, devices counted.
const stats = () => require('../lib/library').library().stats();

test('a thread of the pool that cannot start fails the calls waiting for it, nothing sent', async (t) => {
  const list = await peersOnOnePort(t, 3, 111);
  const script = `
    const olvadi = require(${JSON.stringify(PACKAGE)});
    const { library } = require(${JSON.stringify(require.resolve('../lib/library'))});
    (async () => {
      const endpoints = process.argv.slice(1).map((e) => e.split(':'));
      const devices = await Promise.all(endpoints.map(([a, p]) => olvadi.open(a, Number(p), { timeoutMs: 300 })));
      const outcomes = await Promise.allSettled(devices.map((d) => d.timestamp()));
      console.log(JSON.stringify({ outcomes: outcomes.map((o) => o.status === 'fulfilled' ? 'ok' : o.reason.constructor.name + ': ' + o.reason.message), stats: library().stats() }));
      await Promise.all(devices.map((d) => d.close()));
    })();
  `;
  const endpoints = list.map((p) => `${p.address}:${p.port}`);
  // No thread can start: each call fails at once, with the reason.
  const none = JSON.parse(await child(script, endpoints, { OLVADI_NODE_FAULT_THREAD_STARTS: '0' }));
  assert.deepEqual(none.outcomes, Array(3).fill('Error: olvadi: no thread of the pool could start (Resource temporarily unavailable); the call was not made'));
  assert.equal(none.stats.threads, 0);
  assert.deepEqual(list.map((p) => p.requests.length), [0, 0, 0], 'nothing sent');
  // One thread starts, the others cannot: it makes every call in turn (the
  // peers are silent, so each times out), none is left waiting.
  const one = JSON.parse(await child(script, endpoints, { OLVADI_NODE_FAULT_THREAD_STARTS: '1', OLVADI_THREADS: '4' }));
  assert.deepEqual(one.outcomes, Array(3).fill(`TimeoutError: no reply from the device within the timeout (16): timestamp from ${list[0].address}:${list[0].port}`).map((text, k) => text.replace(list[0].address, list[k].address)));
  assert.equal(one.stats.threads, 1);
  assert.deepEqual(list.map((p) => p.requests.length), [1, 1, 1]);
});

test('a close that fails still takes the device out of the pool; the next close succeeds', async (t) => {
  const list = await peersOnOnePort(t, 2, 121);
  for (const peer of list) peer.script = (request) => [frame(CMD_TIMESTAMP, request[6], Buffer.alloc(8))];
  const out = await child(`
    const olvadi = require(${JSON.stringify(PACKAGE)});
    const { library } = require(${JSON.stringify(require.resolve('../lib/library'))});
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    (async () => {
      const endpoints = process.argv.slice(1).map((e) => e.split(':'));
      const [a, b] = await Promise.all(endpoints.map(([x, p]) => olvadi.open(x, Number(p), { timeoutMs: 1000 })));
      await Promise.all([a.timestamp(), b.timestamp()]);
      const before = library().stats();
      const failed = await a.close().then(() => 'closed', (e) => e.constructor.name + ' ' + e.code);
      await sleep(50); // the threads beyond one per device end
      const after = library().stats();
      const again = await a.close().then(() => 'closed', (e) => 'failed ' + e.code);
      const still = library().stats();
      await b.close();
      console.log(JSON.stringify({ before, failed, after, again, still, last: library().stats() }));
    })();
  `, list.map((p) => `${p.address}:${p.port}`), { OLVADI_NODE_FAULT_DESTROYS: '1' });
  const r = JSON.parse(out);
  assert.equal(r.failed, 'OlvadiError 14');
  assert.equal(r.before.devices, 2);
  assert.equal(r.after.devices, 1, 'the failed close no longer counts the device');
  assert.equal(r.after.threads, 1, 'its thread ended');
  assert.equal(r.again, 'closed');
  assert.equal(r.still.devices, 1, 'the second close does not count it out twice');
  assert.equal(r.last.devices, 0);
});

test('a device dropped without close() is closed when collected, and counted out', async (t) => {
  const [peer] = await peers(t, 1);
  peer.answerWith({ timestamp: hex('0000000100000002') });
  const { stdout } = await run(process.execPath, ['--expose-gc', '-e', `
    const olvadi = require(${JSON.stringify(PACKAGE)});
    const { library } = require(${JSON.stringify(require.resolve('../lib/library'))});
    (async () => {
      const port = Number(process.argv[1]);
      let device = await olvadi.open('127.0.0.2', port, { timeoutMs: 1000 });
      await device.timestamp();
      device = null;
      for (let i = 0; i < 10 && library().stats().devices > 0; i++) {
        global.gc();
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const counted = library().stats().devices;
      // Its handle is gone: the same device opens again (a second handle would get 15).
      const again = await olvadi.open('127.0.0.2', port, { timeoutMs: 1000 });
      console.log(JSON.stringify([counted, await again.timestamp()]));
      await again.close();
    })();
  `, String(peer.port)], { timeout: 20000 });
  assert.deepEqual(JSON.parse(stdout), [0, { first: 1, second: 2 }]);
});
