'use strict';
// The package beside a hand-written dgram client, in one process, in
// alternating one-second turns (each pair in the other order):
//   - 16 simulators on one port (127.0.40.1 to .16), one loop per device, each
//     reading the same 3 items one read at a time; every value checked;
//   - one device, one read at a time: the median (p50) time per read;
//   - resident memory per open idle device, and after one call each.
// CPU is the process's own (process.cpuUsage: the event loop and the pool's
// threads alike); the simulators run in processes of their own.
//
//   node --expose-gc ratio.js [--pairs N] [--turn-ms MS] [--sim PATH] [--library PATH]
//
// Defaults: 5 pairs of 1,000 ms turns per measurement, the build in build/default.
const dgram = require('node:dgram');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { parseArgs } = require('node:util');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = path.join(ROOT, 'build', 'default');
const { values: args } = parseArgs({
  options: {
    pairs: { type: 'string', default: '5' },
    'turn-ms': { type: 'string', default: '1000' },
    library: { type: 'string', default: path.join(BUILD, 'libolvadi.so.2') },
    sim: { type: 'string', default: path.join(BUILD, 'tools', 'sim', 'olvadi-sim') },
  },
});
process.env.OLVADI_LIBRARY = args.library;
const olvadi = require('..');
const { library } = require('../lib/library');
const { onOnePort, PortTaken } = require('../test/helpers');

const PAIRS = Number(args.pairs);
const TURN_MS = Number(args['turn-ms']);
const VALUES = path.join(ROOT, 'tools', 'sim', 'sample-values.txt');
const ITEMS = [[0x10, 2], [0x11, 4], [0x12, 1]];
const EXPECTED = [1234, 123456, 42];
const DEVICES = 16;
const IDLE = 64; // devices opened for the memory figures
const TIMEOUT_MS = 1000;

// ---- the hand-written client: the wire protocol as doc/protocol.md gives it.
const CMD_READ = 0x1283;

// A values read request for ITEMS, its sequence byte at 6.
function readRequest(items) {
  const frame = Buffer.alloc(10 + 8 * items.length);
  frame[0] = 0xf0;
  frame[1] = 0x5a;
  frame.writeUInt16BE(frame.length, 2);
  frame[4] = CMD_READ & 0xff;
  frame[5] = CMD_READ >> 8;
  items.forEach(([id, length], i) => {
    frame.writeUInt32BE(id, 8 + 8 * i);
    frame.writeUInt16BE(length, 12 + 8 * i);
  });
  frame[frame.length - 2] = 0xa5;
  frame[frame.length - 1] = 0x0f;
  return frame;
}

// One device over its own connected socket: one read at a time.
class HandClient {
  constructor(address, port) {
    this.socket = dgram.createSocket('udp4');
    this.address = address;
    this.port = port;
    this.request = readRequest(ITEMS);
    this.sequence = 0;
    this.pending = null;
    this.timer = null;
    this.socket.on('message', (reply) => this.#received(reply));
  }

  async connect() {
    this.socket.connect(this.port, this.address);
    await once(this.socket, 'connect');
  }

  read() {
    return new Promise((resolve, reject) => {
      this.sequence = (this.sequence + 1) & 0xff;
      this.request[6] = this.sequence;
      this.pending = { resolve, reject };
      this.timer = setTimeout(() => {
        this.pending = null;
        reject(new Error('no reply within the timeout'));
      }, TIMEOUT_MS);
      this.socket.send(this.request);
    });
  }

  #received(reply) {
    const pending = this.pending;
    // A reply to this read: markers, its sequence byte, the reply flag and
    // the command; anything else (a late reply) is passed over.
    if (pending === null || reply.length < 10 || reply[0] !== 0xf0 || reply[1] !== 0x5a ||
        reply[6] !== this.sequence || (reply[5] & 0x40) === 0 ||
        ((reply[5] & 0x3f) << 8 | reply[4]) !== CMD_READ) return;
    this.pending = null;
    clearTimeout(this.timer);
    if (reply.length < 10 + 7) {
      pending.reject(new Error('reply too short for the values'));
      return;
    }
    pending.resolve([reply.readUInt16BE(8), reply.readUInt32BE(10), reply[14]]);
  }

  close() {
    this.socket.close();
  }
}

// ---- the simulators
async function startSim(address, port) {
  const child = spawn(args.sim, ['--address', address, '--port', String(port), '--values', VALUES],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const [line] = await Promise.race([once(child.stdout, 'data'), once(child, 'exit').then(() => [''])]);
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

// ---- measuring
const same = (v) => v.length === 3 && v[0] === EXPECTED[0] && v[1] === EXPECTED[1] && v[2] === EXPECTED[2];

// One turn: every reader loops for TURN_MS; reads, wrong ones, seconds, CPU µs,
// and with `latencies` each read's time.
async function turn(readers, latencies) {
  const cpu = process.cpuUsage();
  const start = performance.now();
  const until = start + TURN_MS;
  let reads = 0;
  let wrong = 0;
  await Promise.all(readers.map(async (read) => {
    while (performance.now() < until) {
      const at = latencies ? performance.now() : 0;
      let values;
      try {
        values = await read();
      } catch {
        wrong++;
        continue;
      }
      if (latencies) latencies.push(performance.now() - at);
      if (same(values)) reads++;
      else wrong++;
    }
  }));
  const used = process.cpuUsage(cpu);
  return { reads, wrong, seconds: (performance.now() - start) / 1000, cpu: used.user + used.system };
}

function add(total, t) {
  total.reads += t.reads;
  total.wrong += t.wrong;
  total.seconds += t.seconds;
  total.cpu += t.cpu;
}

// PAIRS pairs of turns, the order swapped every pair; totals per arm.
async function alternate(arms, latencies) {
  const totals = arms.map(() => ({ reads: 0, wrong: 0, seconds: 0, cpu: 0 }));
  for (let pair = 0; pair < PAIRS; pair++) {
    const order = pair % 2 === 0 ? [0, 1] : [1, 0];
    for (const a of order) add(totals[a], await turn(arms[a], latencies && latencies[a]));
  }
  return totals;
}

function median(list) {
  const sorted = Float64Array.from(list).sort();
  return sorted[Math.floor(sorted.length / 2)];
}

const rss = () => {
  if (global.gc) global.gc();
  return process.memoryUsage().rss;
};
const kib = (bytes) => (bytes / 1024).toFixed(1);

function line(name, t) {
  return `  ${name.padEnd(13)} ${(t.reads / t.seconds / 1000).toFixed(1).padStart(7)} k reads/s  ` +
    `${(t.cpu / t.reads).toFixed(1).padStart(6)} us CPU per read  ${t.wrong} wrong`;
}

// Silent peers (sockets that never answer) on IDLE addresses of one port,
// so that a call to each holds a thread of the pool until its timeout.
async function silentPeers() {
  const addresses = Array.from({ length: IDLE }, (_, k) => `127.0.42.${k + 1}`);
  return onOnePort(addresses, async (address, port) => {
    const socket = dgram.createSocket('udp4');
    try {
      socket.bind(port, address);
      await once(socket, 'listening');
    } catch (error) {
      socket.close();
      throw new PortTaken(`${address}:${port}: ${error.message}`);
    }
    return { socket, address, port: socket.address().port };
  }, (peer) => peer.socket.close());
}

// Resident memory per device, in bytes: the library's handles alone as the
// native part makes them (olvadi_create and a record of about 100 bytes);
// the package's devices open and idle, then after one call each (a read that
// times out at 50 ms, all at once, so each holds a thread); the hand-written
// client's sockets. Each measured twice (the second round finds the heap
// grown and the threads' stacks cached by the C library); the larger figure.
async function memory() {
  const native = library();
  const peers = await silentPeers();
  const port = peers[0].port;
  const figures = {};
  for (let round = 0; round < 2; round++) {
    let before = rss();
    const bare = peers.map((p) => native.open(p.address, port, 50));
    figures.handle = Math.max(figures.handle ?? -Infinity, (rss() - before) / IDLE);
    for (const d of bare) native.close(d);
    before = rss();
    const devices = await Promise.all(peers.map((p) => olvadi.open(p.address, port, { timeoutMs: 50 })));
    figures.idle = Math.max(figures.idle ?? -Infinity, (rss() - before) / IDLE);
    await Promise.all(devices.map((d) => d.read(ITEMS).catch(() => null)));
    figures.called = Math.max(figures.called ?? -Infinity, (rss() - before) / IDLE);
    figures.threads = native.stats().threads;
    await Promise.all(devices.map((d) => d.close()));
    before = rss();
    const hands = peers.map((p) => new HandClient(p.address, port));
    await Promise.all(hands.map((h) => h.connect()));
    figures.sockets = Math.max(figures.sockets ?? -Infinity, (rss() - before) / IDLE);
    hands.forEach((h) => h.close());
  }
  peers.forEach((p) => p.socket.close());
  return figures;
}

async function main() {
  const addresses = Array.from({ length: DEVICES }, (_, k) => `127.0.40.${k + 1}`);
  const sims = await onOnePort(addresses, startSim, stopSim);
  const port = sims[0].port;
  try {
    const devices = await Promise.all(sims.map((s) => olvadi.open(s.address, port, { timeoutMs: TIMEOUT_MS })));
    const hands = sims.map((s) => new HandClient(s.address, port));
    await Promise.all(hands.map((h) => h.connect()));
    console.log(`node ${process.version}, ${DEVICES} olvadi-sim on one port (${port}), ${PAIRS} pairs of ${TURN_MS} ms turns`);

    const counted = library().stats();
    const [pkg, hand] = await alternate([devices.map((d) => () => d.read(ITEMS)), hands.map((h) => () => h.read())]);
    const after = library().stats();
    const batch = (after.results - counted.results) / (after.wakeups - counted.wakeups);
    console.log(`-- ${DEVICES} devices, one loop per device (the package: ${batch.toFixed(2)} results per wake-up of the event loop)`);
    console.log(line('package', pkg));
    console.log(line('hand-written', hand));
    const rate = (pkg.reads / pkg.seconds) / (hand.reads / hand.seconds);
    const cpu = (pkg.cpu / pkg.reads) / (hand.cpu / hand.reads);
    console.log(`  reads/s package/hand-written ${rate.toFixed(3)} (target at least 1: ${rate >= 1 ? 'yes' : 'NO'})`);
    console.log(`  CPU per read package/hand-written ${cpu.toFixed(3)} (target at most 1: ${cpu <= 1 ? 'yes' : 'NO'})`);

    const latencies = [[], []];
    const [pkg1, hand1] = await alternate([[() => devices[0].read(ITEMS)], [() => hands[0].read()]], latencies);
    const p50 = latencies.map((l) => median(l) * 1000);
    console.log('-- one device, one read at a time');
    console.log(`${line('package', pkg1)}  p50 ${p50[0].toFixed(1)} us`);
    console.log(`${line('hand-written', hand1)}  p50 ${p50[1].toFixed(1)} us`);
    const p50Ratio = p50[0] / p50[1];
    const cpu1 = (pkg1.cpu / pkg1.reads) / (hand1.cpu / hand1.reads);
    console.log(`  p50 package/hand-written ${p50Ratio.toFixed(3)} (target at most 1.1: ${p50Ratio <= 1.1 ? 'yes' : 'NO'})`);
    console.log(`  CPU per read package/hand-written ${cpu1.toFixed(3)} (target at most 1: ${cpu1 <= 1 ? 'yes' : 'NO'})`);

    await Promise.all(devices.map((d) => d.close()));
    hands.forEach((h) => h.close());
    const m = await memory();
    console.log(`-- resident memory per open device (${IDLE} devices)`);
    console.log(`  the library's handle ${kib(m.handle)} KiB; a package device idle ${kib(m.idle)} KiB, ` +
      `after one call each ${kib(m.called)} KiB (${m.threads} threads); a hand-written client's socket ${kib(m.sockets)} KiB`);
    const beyondIdle = m.idle - m.handle;
    const beyondCalled = m.called - m.handle;
    console.log(`  beyond the handle: idle ${kib(beyondIdle)} KiB, after one call ${kib(beyondCalled)} KiB ` +
      `(target at most 64: ${Math.max(beyondIdle, beyondCalled) <= 64 * 1024 ? 'yes' : 'NO'})`);
    const wrong = pkg.wrong + hand.wrong + pkg1.wrong + hand1.wrong;
    if (wrong > 0) {
      console.log(`${wrong} wrong or failed reads`);
      process.exitCode = 1;
    }
  } finally {
    await Promise.all(sims.map(stopSim));
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
