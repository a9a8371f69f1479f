'use strict';
// The Node package's end of scripts/test-network-fleet: one device per
// device of the fleet, all open at once and all on the same port, every one
// polled by a loop of its own on the event loop.
//
//   node fleet_client.js DEVICES PORT TIMEOUT_MS CYCLE_MS
//
// The same commands, rules and result lines as fleet_client.py: each device
// is read once every CYCLE_MS (the devices spread over the cycle); its round
// trip is its median call time in the first run but a warm-up; a run passes with no wrong
// value, only 16 as a failure where the case explains it, and the 99th
// percentile of the answering devices' successful calls, each over its own
// round trip, at 2 or less.
const fs = require('node:fs');
const readline = require('node:readline');
const path = require('node:path');
const olvadi = require(path.join(__dirname, '..', '..', 'bindings', 'node'));

const TIMEOUT = 16;
const ITEMS = [[0x10, 2], [0x11, 4], [0x12, 1]];

function expected(index) {
  return [index & 0xffff, Math.imul(index, 0x01000193) >>> 0, index & 0xff];
}

function quantile(values, q) {
  if (values.length === 0) return 0;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.floor(q * (sorted.length - 1))];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

async function poll(d, until, lossy, cycleMs, offsetMs, tally, samples) {
  const want = expected(d.index);
  let due = performance.now() + offsetMs;
  while (performance.now() < until) {
    if (cycleMs) {
      await sleep(due - performance.now());
      due += cycleMs;
    }
    const started = performance.now();
    let values;
    try {
      values = await d.device.read(ITEMS);
    } catch (error) {
      tally.calls += 1;
      tally.codes.set(error.code, (tally.codes.get(error.code) || 0) + 1);
      if (error.code !== TIMEOUT || (d.answering && !lossy)) tally.unexplained += 1;
      continue;
    }
    const took = performance.now() - started;
    tally.calls += 1;
    tally.ok += 1;
    for (let i = 0; i < want.length; ++i) tally.wrong += values[i] !== want[i] ? 1 : 0;
    if (d.answering) {
      if (!samples.has(d.index)) samples.set(d.index, []);
      samples.get(d.index).push(took);
    } else {
      tally.unexplained += 1;
    }
  }
}

async function run(devices, rtt, name, seconds, every, lossy, cycleMs) {
  const polled = devices.filter((d) => every || d.answering);
  const tally = { calls: 0, ok: 0, wrong: 0, unexplained: 0, codes: new Map() };
  const samples = new Map();
  const started = performance.now();
  const until = started + seconds * 1000;
  await Promise.all(polled.map((d, k) => poll(d, until, lossy, cycleMs, (k * cycleMs) / polled.length, tally, samples)));
  const elapsed = (performance.now() - started) / 1000;
  for (const d of polled)
    if (d.answering && !rtt.has(d.index) && name !== 'warm-up') rtt.set(d.index, quantile(samples.get(d.index) || [], 0.5));
  const times = [];
  const ratios = [];
  for (const [index, ts] of samples)
    for (const t of ts) {
      times.push(t);
      ratios.push(rtt.get(index) ? t / rtt.get(index) : Infinity);
    }
  const rtts = polled.filter((d) => d.answering).map((d) => rtt.get(d.index));
  const p99Ratio = quantile(ratios, 0.99);
  const good = tally.wrong === 0 && tally.unexplained === 0 && ratios.length > 0 && p99Ratio <= 2;
  const codes = [...tally.codes].sort((a, b) => a[0] - b[0]).map(([c, n]) => `${c}:${n}`).join(',') || '-';
  console.log(`result case=${name} client=node devices_open=${devices.length} polled=${polled.length}` +
    ` silent=${polled.filter((d) => !d.answering).length} calls=${tally.calls}` +
    ` calls_per_s=${(tally.calls / elapsed).toFixed(0)} ok=${tally.ok} failures=${codes} wrong=${tally.wrong}` +
    ` unexplained=${tally.unexplained} rtt_ms=${quantile(rtts, 0.5).toFixed(3)}` +
    ` median_ms=${quantile(times, 0.5).toFixed(3)} p99_ms=${quantile(times, 0.99).toFixed(3)}` +
    ` p99_over_rtt=${p99Ratio.toFixed(2)} verdict=${good ? 'pass' : 'FAIL'}`);
  return good || name === 'warm-up';
}

async function main() {
  const [file, portText, timeoutText, cycleText] = process.argv.slice(2);
  const port = Number(portText);
  const timeoutMs = Number(timeoutText);
  const cycleMs = Number(cycleText);
  const devices = [];
  try {
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      const [index, address, state] = line.split(' ');
      if (!address) continue;
      devices.push({ index: Number(index), device: await olvadi.open(address, port, { timeoutMs }), answering: state === 'answering' });
    }
  } catch (error) {
    console.log(`error open: ${error.message}\nready`);
    return 1;
  }
  // One read of each answering device first, untimed: it starts the threads.
  await Promise.all(devices.filter((d) => d.answering).map((d) => d.device.read(ITEMS)));
  console.log('ready');
  const rtt = new Map();
  let allGood = true;
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const words = line.trim().split(/\s+/);
    if (words[0] === 'quit') break;
    if (words[0] === 'run' && words.length === 5) {
      allGood = (await run(devices, rtt, words[1], Number(words[2]), words[3] === 'all', words[4] === 'loss', cycleMs)) && allGood;
    } else {
      console.log(`error unknown command: ${line}`);
      allGood = false;
    }
    console.log('ready');
  }
  lines.close();
  await Promise.all(devices.map((d) => d.device.close()));
  return allGood ? 0 : 1;
}

main().then((code) => { process.exitCode = code; });
