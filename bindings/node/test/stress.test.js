'use strict';
// Many devices at once through the pool, at volume: every result is checked
// against the device it came from. Each simulator has values of its own (from
// its index), on an address of its own, all on one port; silent peers on that
// port too time out between them.
// A result handed to the wrong call shows as a wrong value with code 0, or as
// a failure (another call's code, or a thread released while busy).
//
// The pool's limit is 8 threads here (OLVADI_THREADS, read at the first open).
// Each case runs for STRESS_MS (OLVADI_STRESS_MS to change it) whatever the
// machine, and reports how many calls it made.
process.env.OLVADI_THREADS ||= '8';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { olvadi, Peer, PortTaken, SIM, bindSocket, onOnePort } = require('./helpers');
const { library } = require('../lib/library');

const THREADS = Number(process.env.OLVADI_THREADS);
const STRESS_MS = Number(process.env.OLVADI_STRESS_MS || 4000);
const SIMS = 3 * THREADS;
const READ = [[0x10, 2], [0x11, 4], [0x20, 8], [0x40, 4]];

// Device i's values: 0x10, 0x11 and 0x20 from the values file; 0x40 is
// written during the run, written[i] the last value written (never written,
// it reads as zeros).
const written = [];
const values = (i) => ({
  u16: 0x1000 + i,
  u32: (0xa5000000 + i * 0x10101) >>> 0,
  bytes: Buffer.from([i, i ^ 0xff, 0x20, i, 0x5a, i + 1, 0xc3, i]),
});

function valuesFile(dir, i) {
  const v = values(i);
  const file = path.join(dir, `device-${i}.txt`);
  fs.writeFileSync(file, `0x10 0x2 ${v.u16.toString(16).padStart(4, '0')}\n` +
    `0x11 0x4 ${v.u32.toString(16).padStart(8, '0')}\n0x20 0x8 ${v.bytes.toString('hex')}\n`);
  return file;
}

// olvadi-sim i on 127.0.30.(i+1) at the port given (0: of the system's
// choosing), or PortTaken.
async function startSim(i, file, port) {
  const address = `127.0.30.${i + 1}`;
  const child = spawn(SIM, ['--address', address, '--port', String(port), '--values', file], { stdio: ['ignore', 'pipe', 'ignore'] });
  const [line] = await Promise.race([
    once(child.stdout, 'data'),
    once(child, 'exit').then(() => [Buffer.alloc(0)]),
  ]);
  const bound = Number((/listening on [\d.]+:(\d+)/.exec(String(line)) || [])[1]);
  if (!bound) {
    child.kill('SIGTERM');
    throw new PortTaken(`olvadi-sim could not have ${address}:${port}`);
  }
  return { child, address, port: bound };
}

async function stopSim(sim) {
  if (sim.child.exitCode === null && sim.child.signalCode === null) {
    const exited = once(sim.child, 'exit');
    sim.child.kill('SIGTERM');
    await exited;
  }
}

let sims = [];
let silent = [];
let dir;
// A run that ends early (a failed hook, process.exit) still stops them.
process.on('exit', () => sims.forEach((s) => s.child.kill('SIGTERM')));

// The simulators and 4 silent peers (127.0.30.101 to 104), all on one port.
test.before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'olvadi-stress-'));
  const addresses = [...Array.from({ length: SIMS }, (_, i) => `127.0.30.${i + 1}`),
    ...Array.from({ length: 4 }, (_, k) => `127.0.30.${k + 101}`)];
  const devices = await onOnePort(addresses, async (address, port) => {
    const n = Number(address.split('.')[3]);
    if (n > 100) {
      const socket = await bindSocket(address, port);
      return new Peer(socket, socket.address().port); // never answers
    }
    const sim = await startSim(n - 1, valuesFile(dir, n - 1), port);
    sims.push(sim); // stopped at exit, also if the set is tried again
    return sim;
  }, (device) => (device instanceof Peer ? device.close() : stopSim(device)));
  sims = devices.slice(0, SIMS);
  silent = devices.slice(SIMS);
});

test.after(async () => {
  await Promise.all(sims.map(stopSim));
  silent.forEach((p) => p.close());
  fs.rmSync(dir, { recursive: true, force: true });
});

const ABORTED = new Error('aborted by the stress test');

function tally() {
  return { aborted: 0, reads: 0, writes: 0, timestamps: 0, timeouts: 0, wrong: 0, failures: {}, examples: [] };
}

function failed(t, what, error) {
  const key = error && error.code !== undefined ? `code ${error.code}` : String(error && error.message);
  t.failures[key] = (t.failures[key] || 0) + 1;
  if (t.examples.length < 5) t.examples.push(`${what}: ${error}`);
}

function wrong(t, what) {
  t.wrong++;
  if (t.examples.length < 5) t.examples.push(what);
}

// Polls device i until `until`: reads of its own values, `depth` calls queued
// at once; a write of a value of its own to 0x40 every 16 rounds and a
// timestamp every 64, each read checking the last value written.
async function poll(device, i, until, depth, t, abort) {
  const v = values(i);
  written[i] ??= 0;
  for (let round = 0; performance.now() < until; round++) {
    if (round % 16 === 15) {
      const value = ((i << 24) | (round & 0xffffff)) >>> 0;
      try {
        await device.write([[0x40, 4, value]]); // acknowledged
        written[i] = value;
        t.writes++;
      } catch (error) {
        failed(t, `write to device ${i}`, error);
      }
    }
    if (round % 64 === 63) {
      try {
        const stamp = await device.timestamp();
        if (!Number.isInteger(stamp.first) || !Number.isInteger(stamp.second)) wrong(t, `device ${i}: timestamp ${JSON.stringify(stamp)}`);
        t.timestamps++;
      } catch (error) {
        failed(t, `timestamp from device ${i}`, error);
      }
    }
    // With abort, every other read carries a signal that aborts at once or
    // soon: it is withdrawn while it waits, or its result is dropped; either
    // way it rejects with the signal's reason, and the calls around it keep
    // their own results.
    const calls = Array.from({ length: depth }, (_, k) => {
      if (!abort || k % 2 === 0) return device.read(READ);
      const controller = new AbortController();
      const call = device.read(READ, { signal: controller.signal });
      if (round % 3 === 0) controller.abort(ABORTED);
      else setTimeout(() => controller.abort(ABORTED), round % 5);
      return call.catch((error) => {
        if (error !== ABORTED) throw error;
        t.aborted++;
        return null;
      });
    });
    for (const outcome of await Promise.allSettled(calls)) {
      if (outcome.status === 'rejected') {
        failed(t, `read from device ${i}`, outcome.reason);
        continue;
      }
      if (outcome.value === null) continue; // aborted
      const [u16, u32, bytes, last] = outcome.value;
      t.reads++;
      if (u16 !== v.u16 || u32 !== v.u32 || !v.bytes.equals(bytes) || last !== written[i]) {
        wrong(t, `device ${i}: read ${u16.toString(16)} ${u32.toString(16)} ${bytes.toString('hex')} ${last.toString(16)}`);
      }
    }
  }
}

// Calls on a silent device until `until`: each must time out (code 16).
async function pollSilent(device, until, t) {
  while (performance.now() < until) {
    try {
      const got = await device.read(READ);
      wrong(t, `a silent device answered ${JSON.stringify(got)}`);
    } catch (error) {
      if (error instanceof olvadi.TimeoutError && error.code === 16) t.timeouts++;
      else failed(t, 'read from a silent device', error);
    }
  }
}

// Opens `open` of the simulators (and `quiet` silent peers), polls the first
// `polled` of them for STRESS_MS, closes them all; the tally.
async function run({ open, polled = open, quiet = 0, depth, abort = false }) {
  const devices = await Promise.all(sims.slice(0, open).map((s) => olvadi.open(s.address, s.port, { timeoutMs: 5000 })));
  const mute = await Promise.all(silent.slice(0, quiet).map((p) => olvadi.open(p.address, p.port, { timeoutMs: 40 })));
  const t = tally();
  const start = performance.now();
  const until = start + STRESS_MS;
  await Promise.all([
    ...devices.slice(0, polled).map((d, i) => poll(d, i, until, depth, t, abort)),
    ...mute.map((d) => pollSilent(d, until, t)),
  ]);
  t.seconds = (performance.now() - start) / 1000;
  t.threads = library().stats().threads;
  await Promise.all([...devices, ...mute].map((d) => d.close()));
  return t;
}

function report(tc, t, what) {
  const failures = Object.entries(t.failures).map(([k, n]) => `${n} ${k}`).join(', ') || 'none';
  tc.diagnostic(`${what} on ${t.threads} threads, one port (${sims[0].port}): ${t.reads} reads, ${t.writes} writes, ${t.timestamps} timestamps` +
    `${t.timeouts ? `, ${t.timeouts} timeouts` : ''}${t.aborted ? `, ${t.aborted} aborted` : ''} in ${t.seconds.toFixed(1)} s; ${t.wrong} wrong, failures: ${failures}`);
  for (const e of t.examples) tc.diagnostic(`  ${e}`);
  assert.equal(t.wrong, 0, 'wrong values');
  assert.deepEqual(t.failures, {}, 'failures by code');
  assert.ok(t.reads > 0);
}

const CASES = [
  { what: `3 devices polled of ${THREADS} open, fewer than the threads, calls back to back`, open: THREADS, polled: 3, depth: 1 },
  { what: `${THREADS} devices, as many as the threads, calls back to back`, open: THREADS, depth: 1 },
  { what: `${THREADS} devices, 4 calls queued on each at a time`, open: THREADS, depth: 4 },
  { what: `${SIMS} devices, more than the threads`, open: SIMS, depth: 1 },
  { what: `${THREADS} devices and 4 silent ones timing out between them`, open: THREADS, quiet: 4, depth: 1 },
  { what: `16 devices and 4 silent ones on ${THREADS} threads, 2 calls queued on each, every other one aborted`,
    open: 16, quiet: 4, depth: 2, abort: true },
];

for (const c of CASES) {
  test(c.what, { timeout: STRESS_MS + 60000 }, async (tc) => report(tc, await run(c), c.what));
}
