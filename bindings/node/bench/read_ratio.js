'use strict';
// device.read of 3 small items from Node beside olvadi_values_get from C.
//
// Both use the same handle (the Device's own), the same records' shape and
// the same olvadi-sim process, and take turns in short blocks, each round in
// the other order; a second C arm measured the same way is the control, its
// ratio to the first what the comparison can resolve on the machine at the
// time. The C arm is the loop of bindings/python/bench/values_get_loop.c,
// called through koffi on the main thread between the Node blocks (a
// benchmark may block its own event loop). Times are per exchange, medians
// (p50) and p90 over the blocks; the ratio is of the medians.
//
//   node read_ratio.js [--exchanges N] [--block B] [--library PATH] [--loop PATH] [--sim PATH]
//
// Defaults: 20000 exchanges of each arm, blocks of 10, the build in build/default.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { parseArgs } = require('node:util');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = path.join(ROOT, 'build', 'default');
const ITEMS = [[0x10, 2], [0x11, 4], [0x12, 1]]; // 2, 4 and 1 bytes, as in bench/round_trip
const EXPECTED = [1234, 123456, 42]; // tools/sim/sample-values.txt
const LIMIT = 1.5;

const { values: args } = parseArgs({
  options: {
    exchanges: { type: 'string', default: '20000' },
    block: { type: 'string', default: '10' },
    library: { type: 'string', default: path.join(BUILD, 'libolvadi.so.2') },
    loop: { type: 'string', default: path.join(BUILD, 'bindings', 'python', 'libolvadi_py_bench.so') },
    sim: { type: 'string', default: path.join(BUILD, 'tools', 'sim', 'olvadi-sim') },
  },
});
process.env.OLVADI_LIBRARY = args.library;
const olvadi = require('..');
const { Device } = require('../lib/device');
const koffi = require('koffi');

const percentile = (values, q) => [...values].sort((a, b) => a - b)[Math.floor(q * (values.length - 1))];
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// olvadi-sim on a port of the system's choosing, and a device on it; the
// library binds the same port number on 127.0.0.1, which another program may
// hold (15), and then the simulator takes another port.
async function start() {
  const values = path.join(ROOT, 'tools', 'sim', 'sample-values.txt');
  for (let i = 0; i < 20; i++) {
    const sim = spawn(args.sim, ['--port', '0', '--values', values], { stdio: ['ignore', 'pipe', 'pipe'] });
    let errors = '';
    sim.stderr.on('data', (chunk) => { errors += chunk; }); // its counters, at the end
    const [line] = await Promise.race([once(sim.stdout, 'data'), once(sim, 'exit')]);
    const match = /listening on ([\d.]+):(\d+)/.exec(String(line));
    if (!match) throw new Error(`read_ratio: the simulator did not start: ${errors}`);
    try {
      return { sim, device: await olvadi.open(match[1], Number(match[2]), { timeoutMs: 1000 }) };
    } catch (error) {
      sim.kill('SIGTERM');
      await once(sim, 'exit');
      if (error.code !== 15) throw error;
    }
  }
  throw new Error('read_ratio: no port free on both 127.0.0.2 and 127.0.0.1');
}

async function main() {
  const exchanges = Number(args.exchanges);
  const block = Number(args.block);
  const loop = koffi.load(args.loop).func(
    'int32_t olvadi_bench_values_get(void *handle, void *items, uint16_t count, uint32_t exchanges, _Out_ uint64_t *elapsed_ns)');
  const { sim, device } = await start();
  const records = koffi.alloc('uint8_t', 16 * ITEMS.length);
  const words = new Uint32Array(koffi.view(records, 16 * ITEMS.length));
  ITEMS.forEach(([id, length], i) => { words[i * 4] = id; words[i * 4 + 1] = length; });
  const handle = Device.handleOf(device); // the same socket, sequence and simulator for both
  const elapsed = [0];

  const arms = {
    c: async () => {
      const code = loop(handle, records, ITEMS.length, block, elapsed);
      if (code) throw new Error(`read_ratio: olvadi_values_get failed (${code})`);
      return Number(elapsed[0]) / block;
    },
    node: async () => {
      let values;
      const started = process.hrtime.bigint();
      for (let i = 0; i < block; i++) values = await device.read(ITEMS);
      const took = Number(process.hrtime.bigint() - started);
      if (values.join() !== EXPECTED.join()) throw new Error(`read_ratio: Node read ${values}, expected ${EXPECTED}`);
      return took / block;
    },
    control: null,
  };
  arms.control = arms.c;
  const times = { c: [], node: [], control: [] };
  const rounds = Math.max(1, Math.floor(exchanges / block));
  const order = Object.keys(arms);
  try {
    for (const name of order) for (let r = 0; r < Math.max(1, rounds / 20); r++) await arms[name](); // warm up
    for (let r = 0; r < rounds; r++) {
      for (const name of r % 2 === 0 ? order : [...order].reverse()) times[name].push(await arms[name]());
    }
    if ([0, 1, 2].map((i) => words[i * 4 + 2]).join() !== EXPECTED.join()) throw new Error('read_ratio: C read wrong values');
  } finally {
    await device.close();
    sim.kill('SIGTERM');
    await once(sim, 'exit');
  }
  const p50 = {};
  const p90 = {};
  for (const name of order) {
    p50[name] = median(times[name]) / 1000;
    p90[name] = percentile(times[name], 0.9) / 1000;
  }
  const ratio = p50.node / p50.c;
  const control = p50.control / p50.c;
  const f = (x, w, d = 2) => x.toFixed(d).padStart(w);
  console.log('Node device.read beside C olvadi_values_get: 3 small items, the same handle and olvadi-sim');
  console.log(`(${rounds * block} exchanges of each, blocks of ${block} in alternating order; per exchange; ` +
    'the control is a second C arm)');
  console.log(`${'case'.padEnd(10)} ${'C p50 us'.padStart(9)} ${'JS p50 us'.padStart(10)} ${'C p90 us'.padStart(9)} ` +
    `${'JS p90 us'.padStart(10)} ${'ratio'.padStart(7)} ${'control'.padStart(8)}`);
  console.log(`${'3_small'.padEnd(10)} ${f(p50.c, 9)} ${f(p50.node, 10)} ${f(p90.c, 9)} ${f(p90.node, 10)} ` +
    `${f(ratio, 7, 3)} ${f(control, 8, 3)}`);
  console.log(`node/C ratio ${ratio.toFixed(3)} (at most ${LIMIT}: ${ratio <= LIMIT ? 'yes' : 'NO'}); ` +
    `difference ${Math.round(1000 * (p50.node - p50.c))} ns per read`);
}

main().catch((error) => {
  console.error(error.stack);
  process.exitCode = 1;
});
