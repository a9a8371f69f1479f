'use strict';
// The four nodes in Node-RED's runtime (node-red-node-test-helper), against
// the simulator and a silent UDP peer on 127.0.0.2.

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startSim, startSilent } = require('./peers');
const helper = require('node-red-node-test-helper');
const olvadi = require('olvadi');

const deviceNode = require('../nodes/olvadi-device.js');
const readNode = require('../nodes/olvadi-read.js');
const writeNode = require('../nodes/olvadi-write.js');
const timestampNode = require('../nodes/olvadi-timestamp.js');
const catchNode = require('@node-red/nodes/core/common/25-catch.js');

helper.init(require.resolve('node-red'));

// A flow on one tab: one device node on `port`, the given nodes wired to
// `out`, and a catch node wired to `caught`.
function flow(port, nodes, { timeout = 300, devices } = {}) {
    const z = 'tab';
    // x and y make them flow nodes; without, the runtime takes them for config nodes.
    const at = { z, x: 0, y: 0 };
    return [
        { id: z, type: 'tab' },
        ...(devices || [{ id: 'dev', type: 'olvadi-device', address: '127.0.0.2', port, timeout }]),
        ...nodes.map((n) => ({ device: 'dev', wires: [['out']], ...n, ...at })),
        { id: 'catch', ...at, type: 'catch', scope: null, uncaught: false, wires: [['caught']] },
        { id: 'out', ...at, type: 'recorder' },
        { id: 'caught', ...at, type: 'recorder' },
    ];
}

function load(f) {
    return new Promise((resolve, reject) => {
        helper.load(allNodes, f, (err) => (err ? reject(err) : resolve()));
    });
}

// A node that keeps every message it receives from the moment it exists, so
// that none is missed while the flow starts; collect(id).next()
// waits for the next one, for a few seconds: a message that never comes
// fails the test.
const records = new Map();
function recorderNode(RED) {
    RED.nodes.registerType('recorder', function (config) {
        RED.nodes.createNode(this, config);
        const record = { messages: [], waiting: [] };
        records.set(config.id, record);
        this.on('input', (msg) => {
            const w = record.waiting.shift();
            if (w)
                w(msg);
            else
                record.messages.push(msg);
        });
    });
}
const allNodes = [deviceNode, readNode, writeNode, timestampNode, catchNode, recorderNode];

function collect(id) {
    const record = records.get(id);
    const seen = [];
    return {
        // Every message so far, also those next() has given.
        get all() { return seen.concat(record.messages); },
        next: () => {
            if (record.messages.length) {
                const msg = record.messages.shift();
                seen.push(msg);
                return Promise.resolve(msg);
            }
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(`no message reached ${id}`)), 5000);
                record.waiting.push((msg) => {
                    clearTimeout(timer);
                    seen.push(msg);
                    resolve(msg);
                });
            });
        },
    };
}

// Every status a node has shown since the flow was loaded, its first ones
// too (which come before a status node of the flow is running): the test
// helper records the calls of Node.status.
function statusesOf(id) {
    const node = helper.getNode(id);
    return node.status.getCalls().filter((c) => c.thisValue === node).map((c) => c.args[0]);
}

async function waitFor(check, what) {
    for (let i = 0; i < 200; ++i) {
        const v = check();
        if (v)
            return v;
        await new Promise((r) => setTimeout(r, 10));
    }
    assert.fail(`timed out waiting for ${what}`);
}

let sim;

before(async () => {
    sim = await startSim();
    await new Promise((r) => helper.startServer(r));
});

after(async () => {
    await new Promise((r) => helper.stopServer(r));
    await sim.stop();
});

afterEach(() => helper.unload());

describe('reading', () => {
    const cases = [
        { name: 'configured items, a bare id is 4 bytes', items: '0x10:2 0x11 0x20:8', want: [1234, 123456, Buffer.from('0123456789abcdef', 'hex')] },
        { name: 'decimal ids and lengths', items: '16:1 18:1 48:16', want: [0xd2, 42, Buffer.from('olvadi-sim value')] },
        { name: 'msg.items overrides items', items: '0x10:2', msgItems: [[0x12, 1], [0x11, 2]], want: [42, 0xe240] },
    ];
    for (const c of cases) {
        it(c.name, async () => {
            await load(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: c.items }]));
            const out = collect('out');
            helper.getNode('read').receive({ items: c.msgItems, topic: 'kept' });
            const msg = await out.next();
            assert.deepEqual(msg.payload, c.want);
            assert.equal(msg.topic, 'kept');
        });
    }
});

describe('writing', () => {
    const cases = [
        {
            name: 'values in the order of the configured items: number, hex string, Buffer',
            items: '0x40:2 0x41:1 0x42:8',
            payload: [0xbeef, '7f', Buffer.from('1122334455667788', 'hex')],
            readBack: [[0x40, 2], [0x41, 1], [0x42, 8]],
            want: [0xbeef, 0x7f, Buffer.from('1122334455667788', 'hex')],
        },
        {
            name: '[id, length, value] without items, a 4-byte hex string read as an integer',
            items: '',
            payload: [[0x43, 4, 'deadbeef'], [0x44, 3, 0xabcdef], [0x45, 0, 0]],
            readBack: [[0x43, 4], [0x44, 3], [0x45, 0]],
            want: [0xdeadbeef, 0xabcdef, 0],
        },
        {
            name: 'without acknowledgement',
            items: '0x46',
            ack: false,
            payload: [7],
            readBack: [[0x46, 4]],
            want: [7],
        },
    ];
    for (const c of cases) {
        it(c.name, async () => {
            await load(flow(sim.port, [
                { id: 'write', type: 'olvadi-write', items: c.items, ack: c.ack ?? true },
                { id: 'read', type: 'olvadi-read', items: '' },
            ]));
            const out = collect('out');
            helper.getNode('write').receive({ payload: c.payload });
            const written = await out.next();
            assert.deepEqual(written.payload, c.payload, 'the message goes on unchanged');
            // Without acknowledgement, the write may still be in flight.
            if (c.ack === false)
                await new Promise((r) => setTimeout(r, 100));
            helper.getNode('read').receive({ items: c.readBack });
            assert.deepEqual((await out.next()).payload, c.want);
        });
    }

    it('runs the calls of one device one at a time, in the order the messages came', async () => {
        await load(flow(sim.port, [
            { id: 'write', type: 'olvadi-write', items: '0x50:2' },
            { id: 'read', type: 'olvadi-read', items: '0x50:2' },
        ]));
        const out = collect('out');
        const write = helper.getNode('write');
        const read = helper.getNode('read');
        for (let v = 1; v <= 5; ++v) {
            write.receive({ payload: [v], topic: `write ${v}` });
            read.receive({ topic: `read ${v}` });
        }
        const seen = [];
        for (let i = 0; i < 10; ++i) {
            const msg = await out.next();
            seen.push(`${msg.topic} ${msg.payload}`);
        }
        const want = [];
        for (let v = 1; v <= 5; ++v)
            want.push(`write ${v} ${v}`, `read ${v} ${v}`);
        assert.deepEqual(seen, want);
    });
});

describe('timestamp', () => {
    it('gives the device time as { first, second }, the two words in reply order', async () => {
        await load(flow(sim.port, [{ id: 'ts', type: 'olvadi-timestamp' }]));
        const out = collect('out');
        helper.getNode('ts').receive({});
        const { payload } = await out.next();
        assert.deepEqual(Object.keys(payload), ['first', 'second']);
        assert.ok(Number.isInteger(payload.first) && payload.first >= 0);
        assert.ok(Number.isInteger(payload.second) && payload.second >= 0 && payload.second < 1e6);
    });
});

describe('errors reach a catch node with msg.error and msg.code', () => {
    let silent;
    before(async () => { silent = await startSilent(); });
    after(() => silent.close());

    const timeout = /^TimeoutError: no reply from the device within the timeout \(code 16\)$/;
    const cases = [
        { name: 'a silent device: read', node: { type: 'olvadi-read', items: '0x10:2' }, error: timeout, code: 16, sent: 1 },
        { name: 'a silent device: write', node: { type: 'olvadi-write', items: '0x10:2' }, msg: { payload: [1] }, error: timeout, code: 16, sent: 1 },
        { name: 'a silent device: timestamp', node: { type: 'olvadi-timestamp' }, error: timeout, code: 16, sent: 1 },
        { name: 'items: not a number', node: { type: 'olvadi-read', items: '0x10:2 x11' }, error: /item 'x11': 'x11' is not a decimal or 0x-hex number from 0 to 4294967295/ },
        { name: 'items: a length above 65535', node: { type: 'olvadi-read', items: '0x10:65536' }, error: /item '0x10:65536': '65536' is not a decimal or 0x-hex number from 0 to 65535/ },
        { name: 'items: a leading zero', node: { type: 'olvadi-write', items: '010:2' }, msg: { payload: [1] }, error: /item '010:2'/ },
        { name: 'items: none at all', node: { type: 'olvadi-read', items: ' ' }, error: /no items to read/ },
        { name: 'msg.items: a negative length', node: { type: 'olvadi-read', items: '0x10' }, msg: { items: [[0x10, 2], [0x11, -1]] }, error: /^RangeError: msg\.items: items\[1\]: length -1 is not in 0 to 65535 \(16 bits\)$/, code: 1 },
        { name: 'msg.items: not pairs', node: { type: 'olvadi-read', items: '0x10' }, msg: { items: [0x10, 2] }, error: /^TypeError: msg\.items: items\[0\]: number is not an \[id, length\] pair$/ },
        { name: 'msg.items: an empty list', node: { type: 'olvadi-read', items: '0x10' }, msg: { items: [] }, error: /^RangeError: msg\.items: the list of items is empty$/, code: 1 },
        { name: 'msg.items: longer than one datagram carries', node: { type: 'olvadi-read', items: '0x10' }, msg: { items: [[0x20, 65498]] }, error: /^RangeError: msg\.items: invalid argument \(1\): read of 1 item from /, code: 1 },
        { name: 'payload: a number too big for its length', node: { type: 'olvadi-write', items: '0x10:2 0x20:8' }, msg: { payload: [70000, '0011223344556677'] }, error: /^RangeError: msg\.payload: items\[0\]: value 70000 does not fit 2 bytes \(0 to 65535\)$/, code: 1 },
        { name: 'payload: a hex string of the wrong size', node: { type: 'olvadi-write', items: '0x10:2 0x20:8' }, msg: { payload: [1, '0011'] }, error: /^RangeError: msg\.payload: items\[1\]: the value has 2 bytes, its length is 8$/, code: 1 },
        { name: 'payload: a string that is not hex', node: { type: 'olvadi-write', items: '0x10:2' }, msg: { payload: ['0x12'] }, error: /^RangeError: msg\.payload\[0\]: "0x12" is not a string of hex digits$/ },
        { name: 'payload: an empty list', node: { type: 'olvadi-write', items: '' }, msg: { payload: [] }, error: /^RangeError: msg\.payload: the list of items is empty$/, code: 1 },
        { name: 'payload: a Buffer of the wrong size', node: { type: 'olvadi-write', items: '' }, msg: { payload: [[0x20, 8, Buffer.alloc(7)]] }, error: /^RangeError: msg\.payload: items\[0\]: the value has 7 bytes, its length is 8$/, code: 1 },
        { name: 'payload: a number for 8 bytes', node: { type: 'olvadi-write', items: '0x20:8' }, msg: { payload: [5] }, error: /^TypeError: msg\.payload: items\[0\]: a value of length 8 must be a Buffer or Uint8Array, not number$/ },
        { name: 'payload: fewer values than items', node: { type: 'olvadi-write', items: '0x10:2 0x11' }, msg: { payload: [1] }, error: /msg\.payload has 1 values for 2 items/ },
        { name: 'payload: not an array', node: { type: 'olvadi-write', items: '' }, msg: { payload: 'x' }, error: /msg\.payload must be an array of \[id, length, value\]/ },
        { name: 'payload: an id outside 32 bits', node: { type: 'olvadi-write', items: '' }, msg: { payload: [[2 ** 32, 1, 0]] }, error: /^RangeError: msg\.payload: items\[0\]: id 4294967296 is not in 0 to 4294967295 \(32 bits\)$/, code: 1 },
    ];
    for (const c of cases) {
        it(c.name, async () => {
            silent.received.length = 0;
            await load(flow(silent.port, [{ id: 'n', ...c.node }]));
            const caught = collect('caught');
            const out = collect('out');
            helper.getNode('n').receive({ ...(c.msg || {}), topic: 'failing' });
            const msg = await caught.next();
            assert.match(msg.error.message, c.error);
            assert.equal(msg.error.source.id, 'n');
            assert.equal(msg.code, c.code);
            assert.equal(msg.topic, 'failing');
            assert.equal(out.all.length, 0, 'a failed message does not go on');
            assert.equal(silent.received.length, c.sent || 0);
            const last = await waitFor(() => statusesOf('n').find((s) => s.fill === 'red'), 'a red status');
            assert.deepEqual(last, { ...last, fill: 'red', shape: 'ring', text: msg.error.message.replace(/^\w+: /, '') });
        });
    }
});

describe('status', () => {
    it('a grey ring while opening, a green dot once open and after each call', async () => {
        await load(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: '0x10:2 0x11' }]));
        const out = collect('out');
        helper.getNode('read').receive({});
        await out.next();
        await waitFor(() => statusesOf('read').length >= 3, 'three statuses');
        assert.deepEqual(statusesOf('read').map(({ fill, shape, text }) => ({ fill, shape, text })), [
            { fill: 'grey', shape: 'ring', text: 'opening' },
            { fill: 'green', shape: 'dot', text: 'open' },
            { fill: 'green', shape: 'dot', text: 'read 2 values' },
        ]);
    });

    it('a red ring from the start for a bad items string, whatever the device does', async () => {
        await load(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: '0x10:2 0x11:x' }]));
        await waitFor(() => helper.getNode('dev').state === 'open', 'the device open');
        const want = { fill: 'red', shape: 'ring', text: "item '0x11:x': 'x' is not a decimal or 0x-hex number from 0 to 65535" };
        assert.deepEqual(statusesOf('read'), [want, want]);
    });

    it('a grey ring without a device node, and a message then fails saying so', async () => {
        await load(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: '0x10', device: 'missing' }]));
        assert.deepEqual(statusesOf('read')[0], { fill: 'grey', shape: 'ring', text: 'no olvadi-device' });
        const caught = collect('caught');
        helper.getNode('read').receive({});
        assert.match((await caught.next()).error.message, /no olvadi-device node is set/);
    });
});

describe('the handle', () => {
    it('is closed on redeploy, so the new device node opens the same port', async () => {
        await load(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: '0x10:2' }]));
        let out = collect('out');
        helper.getNode('read').receive({});
        assert.deepEqual((await out.next()).payload, [1234]);
        const oldDevice = helper.getNode('dev');
        await helper.setFlows(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: '0x12:1' }], { timeout: 400 }), 'full');
        assert.equal(oldDevice.state, 'closed');
        assert.notEqual(helper.getNode('dev'), oldDevice);
        out = collect('out');
        helper.getNode('read').receive({});
        assert.deepEqual((await out.next()).payload, [42]);
    });

    it('is closed when the flow stops, after the call in flight, and the port is free again', async () => {
        const silent = await startSilent();
        try {
            await load(flow(silent.port, [{ id: 'read', type: 'olvadi-read', items: '0x10:2' }]));
            helper.getNode('read').receive({});
            await waitFor(() => silent.received.length === 1, 'the request');
            const start = Date.now();
            await helper.unload();
            // The close waited for the read in flight to time out (300 ms
            // from its send), and only then closed the handle.
            assert.ok(Date.now() - start >= 200, `closed after ${Date.now() - start} ms`);
            // The port is free: a fresh handle on it opens.
            const device = await olvadi.open('127.0.0.2', silent.port, { timeoutMs: 100 });
            await device.close();
        } finally {
            await silent.close();
        }
    });

    it('a redeploy behind a silent device drops its calls: those queued unsent, one warning, no error each', async () => {
        const silent = await startSilent();
        try {
            await load(flow(silent.port, [{ id: 'read', type: 'olvadi-read', items: '0x10:2' }], { timeout: 400 }));
            const read = helper.getNode('read');
            const device = helper.getNode('dev');
            for (let i = 0; i < 25; ++i)
                read.receive({});
            await waitFor(() => silent.received.length === 1, 'the first request');
            const start = Date.now();
            await helper.setFlows(flow(sim.port, [{ id: 'read', type: 'olvadi-read', items: '0x10:2' }]), 'full');
            // The package withdrew the 24 queued calls and dropped the result
            // of the one in flight; its handle closed once that one ended
            // (400 ms from its send), so the port was free for the new flow.
            assert.ok(Date.now() - start >= 250, `closed after ${Date.now() - start} ms`);
            assert.deepEqual(read.error.getCalls().map((c) => String(c.args[0].message || c.args[0])), []);
            assert.deepEqual(device.warn.getCalls().map((c) => c.args[0]),
                [`127.0.0.2:${silent.port}: 25 calls were dropped, as the flow stopped`]);
            assert.equal(silent.received.length, 1, 'a withdrawn call sends nothing');
            assert.equal(device.state, 'closed');
            const out = collect('out');
            helper.getNode('read').receive({});
            assert.deepEqual((await out.next()).payload, [1234]);
        } finally {
            await silent.close();
        }
    });

    // Node-RED gives each node's close a time (nodeCloseTimeout, 15 s by
    // default) and then starts the new flows whether it ended or not. A close
    // behind a call to a silent device can take longer: the new device node
    // waits for the old handle to close instead of failing with 15, also
    // when a second redeploy replaces it while it waits.
    for (const redeploys of [1, 2]) {
        it(`opens once the old handle is closed, when the old close outlasts Node-RED's close timeout (${redeploys} redeploy${redeploys > 1 ? 's' : ''})`, async () => {
            const silent = await startSilent();
            helper.settings({ nodeCloseTimeout: 60 });
            try {
                const read = [{ id: 'read', type: 'olvadi-read', items: '0x10:2' }];
                await load(flow(silent.port, read, { timeout: 700 }));
                helper.getNode('read').receive({});
                await waitFor(() => silent.received.length === 1, 'the request');
                const old = helper.getNode('dev');
                const replaced = [];
                for (let i = 0; i < redeploys; ++i) {
                    await helper.setFlows(flow(silent.port, read, { timeout: 100 + i }), 'full');
                    const dev = helper.getNode('dev');
                    assert.equal(dev.state, 'waiting');
                    assert.deepEqual(statusesOf('read')[0], { fill: 'grey', shape: 'ring', text: 'waiting for the old device node to close' });
                    for (const r of replaced) {
                        // It closed at once, and the message that waited
                        // for its open was dropped unsent.
                        assert.equal(r.state, 'closed');
                        await waitFor(() => r.warn.called, 'the replaced node\'s warning');
                        assert.deepEqual(r.warn.getCalls().map((c) => c.args[0]), [`127.0.0.2:${silent.port}: 1 call was dropped, as the flow stopped`]);
                    }
                    if (i < redeploys - 1)
                        helper.getNode('read').receive({});
                    replaced.push(dev);
                }
                assert.equal(old.state, 'open', 'the old node still closes behind its read');
                const dev = replaced.pop();
                await waitFor(() => dev.state !== 'waiting' && dev.state !== 'opening', 'the new device node open');
                assert.equal(dev.state, 'open', dev.failure && dev.failure.message);
                assert.equal(old.state, 'closed');
                // The new handle is the device's: its read is sent, and times out.
                const caught = collect('caught');
                helper.getNode('read').receive({});
                assert.equal((await caught.next()).code, 16);
                assert.equal(silent.received.length, 2);
            } finally {
                helper.settings({});
                await helper.unload();
                await silent.close();
            }
        });
    }

    it('a second device node for the same device says so in its status and the log, and the first works on', async () => {
        const devices = [
            { id: 'dev', type: 'olvadi-device', name: 'first', address: '127.0.0.2', port: sim.port, timeout: 300 },
            { id: 'dev2', type: 'olvadi-device', name: 'second', address: '127.0.0.2', port: sim.port, timeout: 300 },
        ];
        await load(flow(sim.port, [
            { id: 'read', type: 'olvadi-read', items: '0x10:2' },
            { id: 'read2', type: 'olvadi-read', items: '0x10:2', device: 'dev2' },
        ], { devices }));
        const out = collect('out');
        const caught = collect('caught');
        helper.getNode('read2').receive({});
        const failed = await caught.next();
        assert.equal(failed.code, 15);
        assert.match(failed.error.message,
            /^OlvadiError: the local address and port could not be bound \(code 15\): 127\.0\.0\.2:\d+ is held by olvadi-device "first": one device node per device$/);
        const red = await waitFor(() => statusesOf('read2').find((s) => s.fill === 'red'), 'a red ring');
        assert.match(red.text, /\(code 15\): 127\.0\.0\.2:\d+ is held by olvadi-device "first"/);
        const logged = helper.log().args.filter((a) => a[0].level === helper.log().ERROR && a[0].id === 'dev2');
        assert.match(logged[0][0].msg, new RegExp(`cannot open 127\\.0\\.0\\.2:${sim.port}: .*\\(code 15\\): 127\\.0\\.0\\.2:${sim.port} is held by olvadi-device "first"`));
        helper.getNode('read').receive({});
        assert.deepEqual((await out.next()).payload, [1234]);
    });
    it('device nodes for two devices on the same port both open (Linux)', { skip: process.platform === 'win32' }, async () => {
        const neighbour = await startSim({ address: '127.0.0.3', port: sim.port });
        try {
            const devices = [
                { id: 'dev', type: 'olvadi-device', name: 'first', address: '127.0.0.2', port: sim.port, timeout: 300 },
                { id: 'dev2', type: 'olvadi-device', name: 'second', address: '127.0.0.3', port: sim.port, timeout: 300 },
            ];
            await load(flow(sim.port, [
                { id: 'write2', type: 'olvadi-write', device: 'dev2', wires: [['read2']] },
                { id: 'read', type: 'olvadi-read', items: '0x10:2' },
                { id: 'read2', type: 'olvadi-read', items: '0x10:2', device: 'dev2' },
            ], { devices }));
            const out = collect('out');
            // A write through the second reaches only its own device.
            helper.getNode('write2').receive({ payload: [[0x10, 2, 4321]] });
            assert.deepEqual((await out.next()).payload, [4321]);
            helper.getNode('read').receive({});
            assert.deepEqual((await out.next()).payload, [1234]);
        } finally {
            helper.unload();
            await neighbour.stop();
        }
    });
});
