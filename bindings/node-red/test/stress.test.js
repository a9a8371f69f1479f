'use strict';
// Read nodes on many device nodes at once in Node-RED's runtime, at volume:
// every message's values checked against the device its read node names.
// 8 simulators with values of their own (from their index) on addresses of
// their own, all on one port, on a pool of 4 threads (OLVADI_THREADS), so
// that the device nodes' calls share threads; 2 silent devices on that port
// too time out between them. A result handed to the wrong call shows as a
// wrong payload, or as an error at the catch node. It runs for STRESS_MS (OLVADI_STRESS_MS) whatever the
// machine, and reports how many messages it made.
process.env.OLVADI_THREADS ||= '4';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
require('./peers'); // OLVADI_LIBRARY and OLVADI_SIM defaults
// The Node package's own way of putting many devices on one port.
const { onOnePort, PortTaken, bindSocket } = require('../../node/test/helpers.js');
const helper = require('node-red-node-test-helper');

const deviceNode = require('../nodes/olvadi-device.js');
const readNode = require('../nodes/olvadi-read.js');
const catchNode = require('@node-red/nodes/core/common/25-catch.js');

helper.init(require.resolve('node-red'));

const SIM = process.env.OLVADI_SIM;
const STRESS_MS = Number(process.env.OLVADI_STRESS_MS || 4000);
const DEVICES = 8;
const SILENT = 2;
const IN_FLIGHT = 2; // messages in a read node's queue at a time, per device

const values = (i) => [0x1000 + i, (0xa5000000 + i * 0x10101) >>> 0, Buffer.from([i, i ^ 0xff, 0x20, i, 0x5a, i + 1, 0xc3, i])];

// olvadi-sim i at address:port (0: of the system's choosing), or PortTaken.
async function startSim(i, dir, address, port) {
    const [u16, u32, bytes] = values(i);
    const file = path.join(dir, `device-${i}.txt`);
    fs.writeFileSync(file, `0x10 0x2 ${u16.toString(16).padStart(4, '0')}\n0x11 0x4 ${u32.toString(16).padStart(8, '0')}\n` +
        `0x20 0x8 ${bytes.toString('hex')}\n`);
    const child = spawn(SIM, ['--address', address, '--port', String(port), '--values', file], { stdio: ['ignore', 'pipe', 'ignore'] });
    const [line] = await Promise.race([once(child.stdout, 'data'), once(child, 'exit').then(() => [''])]);
    const bound = Number((/listening on [\d.]+:(\d+)/.exec(String(line)) || [])[1]);
    if (!bound) {
        child.kill('SIGTERM');
        throw new PortTaken(`olvadi-sim could not have ${address}:${port}`);
    }
    return { child, address, port: bound };
}

// A UDP socket at address:port that never answers, or PortTaken.
async function startSilent(address, port) {
    const socket = await bindSocket(address, port);
    return { socket, address, port: socket.address().port };
}

async function stop(device) {
    if (device.socket) return device.socket.close();
    if (device.child.exitCode === null && device.child.signalCode === null) {
        const exited = once(device.child, 'exit');
        device.child.kill('SIGTERM');
        await exited;
    }
}

// The simulators on 127.0.33.1 on and the silent sockets on 127.0.33.101
// on, all on one port number, as a plant's identical devices are (the Node
// package's onOnePort chooses it, and tries again when it is taken).
const SIM_ADDRESSES = Array.from({ length: DEVICES }, (_, i) => `127.0.33.${i + 1}`);
const SILENT_ADDRESSES = Array.from({ length: SILENT }, (_, k) => `127.0.33.${k + 101}`);
function startDevices(dir) {
    const start = (address, port) => {
        const i = SIM_ADDRESSES.indexOf(address);
        return i >= 0 ? startSim(i, dir, address, port) : startSilent(address, port);
    };
    return onOnePort([...SIM_ADDRESSES, ...SILENT_ADDRESSES], start, stop);
}

// Where the flow's ends hand their messages: set by the test.
let sink = () => {};
function sinkNode(RED) {
    RED.nodes.registerType('stress-sink', function (config) {
        RED.nodes.createNode(this, config);
        this.on('input', (msg) => sink(config.id, msg));
    });
}

let dir;
let sims = [];
let silent = [];
// A run that ends early (a failed hook, process.exit) still stops them.
process.on('exit', () => sims.forEach((s) => s.child.kill('SIGTERM')));

before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'olvadi-red-stress-'));
    const devices = await startDevices(dir);
    sims = devices.slice(0, DEVICES);
    silent = devices.slice(DEVICES);
    await new Promise((r) => helper.startServer(r));
});

after(async () => {
    await helper.unload();
    await new Promise((r) => helper.stopServer(r));
    await Promise.all(sims.map(async (s) => {
        s.child.kill('SIGTERM');
        await once(s.child, 'exit');
    }));
    silent.forEach((s) => s.socket.close());
    fs.rmSync(dir, { recursive: true, force: true });
});

test(`${DEVICES} device nodes on 4 threads and ${SILENT} silent ones: each read node gets its own device's values`,
    { timeout: STRESS_MS + 60000 }, async (t) => {
        const at = { z: 'tab', x: 0, y: 0 };
        const ends = [...sims.map((s) => ({ ...s, timeout: 5000 })), ...silent.map((s) => ({ ...s, timeout: 40 }))];
        const flow = [
            { id: 'tab', type: 'tab' },
            ...ends.map((e, i) => ({ id: `dev${i}`, type: 'olvadi-device', address: e.address, port: e.port, timeout: e.timeout })),
            ...ends.map((_, i) => ({ id: `read${i}`, type: 'olvadi-read', device: `dev${i}`, items: '0x10:2 0x11:4 0x20:8', wires: [['out']], ...at })),
            { id: 'catch', type: 'catch', scope: null, uncaught: false, wires: [['caught']], ...at },
            { id: 'out', type: 'stress-sink', ...at },
            { id: 'caught', type: 'stress-sink', ...at },
        ];
        await new Promise((resolve, reject) => helper.load([deviceNode, readNode, catchNode, sinkNode], flow, (e) => (e ? reject(e) : resolve())));
        for (let i = 0; i < ends.length; i++) {
            const device = helper.getNode(`dev${i}`);
            await device.opened.catch(() => {});
            assert.equal(device.state, 'open', `dev${i}: ${device.failure && device.failure.message}`);
        }

        const tally = { reads: 0, timeouts: 0, wrong: 0, failures: {}, examples: [] };
        const pending = new Map(); // msg.key -> its device's index
        const waiters = new Map(); // msg.key -> resolve
        sink = (id, msg) => {
            const i = pending.get(msg.key);
            if (i === undefined) {
                tally.wrong++; // a message nobody sent, or one that came back twice
                if (tally.examples.length < 5) tally.examples.push(`${id}: a message not awaited: ${msg.key}`);
                return;
            }
            pending.delete(msg.key);
            if (id === 'out') {
                if (i >= DEVICES) {
                    tally.wrong++;
                    if (tally.examples.length < 5) tally.examples.push(`a silent device answered ${JSON.stringify(msg.payload)}`);
                } else {
                    tally.reads++;
                    const want = values(i);
                    const [u16, u32, bytes] = msg.payload;
                    if (u16 !== want[0] || u32 !== want[1] || !Buffer.isBuffer(bytes) || !bytes.equals(want[2])) {
                        tally.wrong++;
                        if (tally.examples.length < 5) tally.examples.push(`device ${i}: ${JSON.stringify(msg.payload)}`);
                    }
                }
            } else if (i >= DEVICES && msg.code === 16) {
                tally.timeouts++;
            } else {
                const key = msg.code === undefined ? String(msg.error && msg.error.message) : `code ${msg.code}`;
                tally.failures[key] = (tally.failures[key] || 0) + 1;
                if (tally.examples.length < 5) tally.examples.push(`device ${i}: ${msg.error && msg.error.message}`);
            }
            waiters.get(msg.key)();
            waiters.delete(msg.key);
        };

        let serial = 0;
        const until = performance.now() + STRESS_MS;
        const start = performance.now();
        const loop = async (i) => {
            const read = helper.getNode(`read${i}`);
            while (performance.now() < until) {
                const key = `${i}/${serial++}`;
                pending.set(key, i);
                await new Promise((resolve) => {
                    waiters.set(key, resolve);
                    read.receive({ key });
                });
            }
        };
        await Promise.all(ends.flatMap((_, i) => Array.from({ length: IN_FLIGHT }, () => loop(i))));
        const seconds = (performance.now() - start) / 1000;
        const failures = Object.entries(tally.failures).map(([k, n]) => `${n} ${k}`).join(', ') || 'none';
        t.diagnostic(`${ends.length} device nodes on one port (${sims[0].port}): ${tally.reads} reads and ${tally.timeouts} timeouts in ${seconds.toFixed(1)} s; ${tally.wrong} wrong, failures: ${failures}`);
        for (const e of tally.examples) t.diagnostic(`  ${e}`);
        assert.equal(tally.wrong, 0, 'wrong values');
        assert.deepEqual(tally.failures, {}, 'failures by code');
        assert.ok(tally.reads > 0 && tally.timeouts > 0);
    });
