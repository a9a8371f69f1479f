'use strict';
// The packed nodes in a running Node-RED, started by scripts/test-node-red:
// both example flows deployed through the admin API against the simulator,
// an HTTP round trip checked with the command-line client, the code of a
// silent device, values on MQTT through Mosquitto, and the editor in
// headless Chromium. Prints what it sends and gets, for the log.
//
// Environment: NODE_RED_URL, OLVADI_SIM_PORT, OLVADI_SILENT_PORT, MQTT_PORT,
// OLVADI_CLI, CHROMIUM, SCREENSHOTS (a directory).

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const env = (name) => {
    const v = process.env[name];
    if (!v)
        throw new Error(`${name} is not set; scripts/test-node-red sets it`);
    return v;
};
const base = env('NODE_RED_URL');
const simPort = Number(env('OLVADI_SIM_PORT'));
const silentPort = Number(env('OLVADI_SILENT_PORT'));
const mqttPort = Number(env('MQTT_PORT'));
const cli = env('OLVADI_CLI');
const examples = path.join(__dirname, '..', 'examples');

const DEVICE = '0a1b2c3d4e5f6071'; // the device node both examples share
const BROKER = '7c2e4f6a8b0d1e02';
const HTTP_READ = '5e1d0c7a9b3f4a03';
const TOPIC = 'olvadi/simulator/values';

function log(line) {
    console.log(`   ${line}`);
}

async function request(method, url, body, headers = {}) {
    const res = await fetch(base + url, {
        method,
        headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
        json = JSON.parse(text);
    } catch {
        json = text;
    }
    return { status: res.status, body: json };
}

async function deploy(flows) {
    const res = await request('POST', '/flows', flows, { 'Node-RED-Deployment-Type': 'full', 'Node-RED-API-Version': 'v1' });
    assert.equal(res.status, 204, JSON.stringify(res.body));
}

// Both examples as they are, with the simulator's and the broker's ports; the
// device node they share (same id) once. And a device node on a port where
// nothing answers, behind GET /silent.
function flows() {
    const read = (file) => JSON.parse(fs.readFileSync(path.join(examples, file), 'utf8'));
    const byId = new Map();
    for (const n of [...read('http-read-write.json'), ...read('poll-to-mqtt.json')])
        byId.set(n.id, n);
    byId.get(DEVICE).port = String(simPort);
    byId.get(BROKER).port = String(mqttPort);
    const answer = [...byId.values()].find((n) => n.name === 'answer with the code');
    const z = 'a11ce0000000f001';
    const silent = [
        { id: z, type: 'tab', label: 'a silent device' },
        { id: 'a11ce0000000f002', type: 'olvadi-device', name: 'silent', address: '127.0.0.2', port: String(silentPort), timeout: '300' },
        { id: 'a11ce0000000f003', type: 'http in', z, url: '/silent', method: 'get', x: 130, y: 80, wires: [['a11ce0000000f004']] },
        { id: 'a11ce0000000f004', type: 'olvadi-read', z, device: 'a11ce0000000f002', items: '0x10:2', x: 330, y: 80, wires: [['a11ce0000000f005']] },
        { id: 'a11ce0000000f005', type: 'http response', z, x: 750, y: 80, wires: [] },
        { id: 'a11ce0000000f006', type: 'catch', z, scope: ['a11ce0000000f004'], uncaught: false, x: 130, y: 160, wires: [['a11ce0000000f007']] },
        { ...answer, id: 'a11ce0000000f007', z, wires: [['a11ce0000000f005']] },
    ];
    return [...byId.values(), ...silent];
}

function run(file, args) {
    return new Promise((resolve, reject) => {
        execFile(file, args, (err, stdout, stderr) => (err ? reject(new Error(`${file} ${args.join(' ')}: ${err.message} ${stderr}`)) : resolve(stdout)));
    });
}

// mosquitto_sub's messages on TOPIC, one JSON array a line, as they come.
function subscribe() {
    const child = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(mqttPort), '-t', TOPIC], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    const waiting = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
        lines.push(line);
        waiting.splice(0).forEach((w) => w());
    });
    return {
        lines,
        // Waits until check(lines) holds, for up to ms.
        async until(check, ms, what) {
            const end = Date.now() + ms;
            while (!check(lines)) {
                assert.ok(Date.now() < end, `mosquitto_sub: no ${what} within ${ms} ms; got ${JSON.stringify(lines)}`);
                await new Promise((r) => { waiting.push(r); setTimeout(r, 100); });
            }
        },
        stop: () => child.kill('SIGTERM'),
    };
}

before(async () => {
    const end = Date.now() + 60000;
    for (;;) {
        try {
            if ((await fetch(`${base}/settings`)).ok)
                break;
        } catch {}
        assert.ok(Date.now() < end, `Node-RED did not answer at ${base} within 60 s`);
        await new Promise((r) => setTimeout(r, 250));
    }
});

test('both example flows deploy through the admin API and the nodes load from the packed package', async () => {
    const nodes = await request('GET', '/nodes', undefined, { Accept: 'application/json' });
    const ours = nodes.body.find((set) => set.module === 'node-red-contrib-olvadi' && set.name === 'olvadi-read');
    assert.ok(ours, 'node-red-contrib-olvadi is installed');
    log(`node-red-contrib-olvadi ${ours.version}: ${nodes.body.filter((s) => s.module === 'node-red-contrib-olvadi').map((s) => s.types).flat().join(', ')}`);
    await deploy(flows());
    const deployed = await request('GET', '/flows');
    log(`deployed http-read-write.json and poll-to-mqtt.json (device ${simPort}, broker ${mqttPort}) and a silent device: ${deployed.body.length} nodes`);
});

test('a POST writes, a GET and the command-line client read the values back', async () => {
    const values = [0x1234, 0x89abcdef, '00112233aabbccdd'];
    const posted = await request('POST', '/values', values);
    log(`POST /values ${JSON.stringify(values)} -> ${posted.status} ${JSON.stringify(posted.body)}`);
    assert.equal(posted.status, 200);
    const got = await request('GET', '/values');
    log(`GET /values -> ${got.status} ${JSON.stringify(got.body)}`);
    assert.equal(got.status, 200);
    assert.deepEqual(got.body, values);

    // The client binds the device's port too: stopping the flows closes the
    // device node's handle, which frees it.
    assert.equal((await request('POST', '/flows/state', { state: 'stop' })).status, 200);
    const args = [`127.0.0.2:${simPort}`, 'get', '0x10:2', '0x11', '0x20:8'];
    const out = await run(cli, args);
    log(`flows stopped; $ olvadi ${args.join(' ')}`);
    out.trimEnd().split('\n').forEach((l) => log(`  ${l}`));
    assert.equal(out, '0x00000010 [2] = 0x1234\n0x00000011 [4] = 0x89abcdef\n0x00000020 [8] = 00112233aabbccdd\n');
    assert.equal((await request('POST', '/flows/state', { state: 'start' })).status, 200);
    const again = await request('GET', '/values');
    log(`flows started; GET /values -> ${again.status} ${JSON.stringify(again.body)}`);
    assert.deepEqual(again.body, values);
});

test('a bad POST is answered 400 with the item named, and nothing is written', async () => {
    const bad = await request('POST', '/values', [1, 2, '0011']);
    log(`POST /values [1,2,"0011"] -> ${bad.status} ${JSON.stringify(bad.body)}`);
    assert.equal(bad.status, 400);
    assert.match(bad.body.error, /msg\.payload: items\[2\]: the value has 2 bytes, its length is 8/);
    assert.equal(bad.body.code, 1);
    assert.deepEqual((await request('GET', '/values')).body[0], 0x1234);
});

test('a device node pointed at a silent port answers with code 16', async () => {
    const res = await request('GET', '/silent');
    log(`GET /silent -> ${res.status} ${JSON.stringify(res.body)}`);
    assert.equal(res.status, 502);
    assert.equal(res.body.code, 16);
    assert.match(res.body.error, /no reply from the device within the timeout \(code 16\)/);
});

test('mosquitto_sub receives the polled values, and a value changed on the device shows in the next messages', async () => {
    const sub = subscribe();
    try {
        const before = JSON.stringify([0x1234, 0x89abcdef, 42]);
        await sub.until((l) => l.filter((x) => x === before).length >= 3, 5000, `three messages ${before}`);
        const changed = [0x4321, 7, 'ffeeddccbbaa9988'];
        const posted = await request('POST', '/values', changed);
        assert.equal(posted.status, 200);
        const from = sub.lines.length;
        const after = JSON.stringify([0x4321, 7, 42]);
        await sub.until((l) => l.slice(from).filter((x) => x === after).length >= 3, 5000, `three messages ${after}`);
        const rest = sub.lines.slice(from);
        const first = rest.indexOf(after);
        // At most a message or two already polled before the write landed.
        assert.ok(first <= 2, `the change showed only after ${first} messages`);
        assert.ok(rest.slice(first).every((x) => x === after), JSON.stringify(rest));
        log(`mosquitto_sub -t ${TOPIC}: ${sub.lines.length} messages`);
        sub.lines.slice(0, from).slice(-2).forEach((l) => log(`  ${l}`));
        log(`  (POST /values ${JSON.stringify(changed)})`);
        rest.slice(0, 3).forEach((l) => log(`  ${l}`));
    } finally {
        sub.stop();
    }
});

test('in the editor: the palette, the read node dialog with its deployed values, a changed items deployed', async () => {
    const { chromium } = require('playwright-core');
    const shots = env('SCREENSHOTS');
    fs.mkdirSync(shots, { recursive: true });
    const browser = await chromium.launch({ executablePath: env('CHROMIUM'), headless: true });
    try {
        const page = await browser.newPage({ viewport: { width: 1440, height: 640 } });
        await page.goto(base + '/');
        await page.waitForSelector('#red-ui-palette-container-olvadi', { timeout: 60000 });
        const palette = await page.$$eval('#red-ui-palette-container-olvadi .red-ui-palette-node',
            (nodes) => nodes.map((n) => n.getAttribute('data-palette-type')));
        log(`browser: palette category olvadi holds ${palette.join(', ')}`);
        assert.deepEqual(palette.sort(), ['olvadi-read', 'olvadi-timestamp', 'olvadi-write']);

        // For the picture: the palette filtered to the olvadi nodes, and the
        // read node selected with its help in the sidebar.
        await page.locator('#red-ui-palette-search input').pressSequentially('olvadi');
        await page.waitForSelector(`[id="${HTTP_READ}"]`);
        await page.click(`[id="${HTTP_READ}"] .red-ui-flow-node`);
        await page.evaluate(() => RED.sidebar.show('help'));
        await page.waitForFunction(() => [...document.querySelectorAll('.red-ui-help')]
            .some((e) => e.textContent.includes('Items are written as on the olvadi command line')), null, { timeout: 10000 });
        log('browser: the help sidebar shows the read node\'s help text');
        // Let the statuses come in.
        await page.waitForTimeout(1000);
        await page.screenshot({ path: path.join(shots, 'node-red-flow.png') });
        log(`browser: screenshot of the flow in ${path.join(shots, 'node-red-flow.png')}`);

        // On each example's tab, as imported, no two nodes overlap in the editor.
        for (const file of ['http-read-write.json', 'poll-to-mqtt.json']) {
            const flowNodes = JSON.parse(fs.readFileSync(path.join(examples, file), 'utf8'));
            const tab = flowNodes.find((n) => n.type === 'tab');
            await page.evaluate((id) => RED.workspaces.show(id), tab.id);
            const boxes = [];
            for (const n of flowNodes.filter((n) => n.z === tab.id)) {
                await page.waitForSelector(`[id="${n.id}"] .red-ui-flow-node`);
                boxes.push({ n, box: await page.locator(`[id="${n.id}"] .red-ui-flow-node`).boundingBox() });
            }
            // Nodes side by side keep room for the wire between their ports.
            const ROOM = 40;
            let closest = Infinity;
            for (let i = 0; i < boxes.length; ++i) {
                for (let j = i + 1; j < boxes.length; ++j) {
                    const [a, b] = [boxes[i].box, boxes[j].box];
                    if (a.y + a.height <= b.y || b.y + b.height <= a.y)
                        continue; // on different rows
                    const gap = Math.max(b.x - (a.x + a.width), a.x - (b.x + b.width));
                    closest = Math.min(closest, gap);
                    assert.ok(gap >= ROOM, `${file}: ${boxes[i].n.type} and ${boxes[j].n.type} are ${Math.round(gap)} px apart in the editor`);
                }
            }
            log(`browser: ${file}: ${boxes.length} nodes, at least ${Math.round(closest)} px between neighbours (widths ${boxes.map((b) => Math.round(b.box.width)).join(', ')} px)`);
        }
        await page.evaluate((id) => RED.workspaces.show(id), await page.evaluate((node) => RED.nodes.node(node).z, HTTP_READ));

        await page.dblclick(`[id="${HTTP_READ}"] .red-ui-flow-node`);
        await page.waitForSelector('#node-input-items', { state: 'visible' });
        const items = await page.inputValue('#node-input-items');
        const device = await page.$eval('#node-input-device', (s) => s.value);
        const deviceLabel = await page.$eval('#node-input-device', (s) => s.options[s.selectedIndex].text);
        log(`browser: read node dialog shows items "${items}", device ${device} "${deviceLabel}"`);
        assert.equal(items, '0x10:2 0x11 0x20:8');
        assert.equal(device, DEVICE);
        assert.equal(deviceLabel, 'simulator');
        // The picture shows the example's own items, as a user who imported it sees them.
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(shots, 'node-red-dialog.png') });
        log(`browser: screenshot of the dialog with the example's items in ${path.join(shots, 'node-red-dialog.png')}`);
        const changed = '0x12:1 0x30:16';
        await page.fill('#node-input-items', changed);
        log(`browser: items changed to "${changed}"`);
        await page.click('#node-dialog-ok');
        await page.click('#red-ui-header-button-deploy');
        await page.waitForSelector('.red-ui-notification', { timeout: 10000 });
        const note = await page.$eval('.red-ui-notification', (n) => n.textContent.trim());
        log(`browser: deployed ("${note}")`);

        const end = Date.now() + 10000;
        let got;
        for (;;) {
            got = await request('GET', '/values');
            if (got.status === 200 && got.body.length === 2)
                break;
            assert.ok(Date.now() < end, `GET /values after the deploy: ${JSON.stringify(got.body)}`);
            await new Promise((r) => setTimeout(r, 200));
        }
        log(`GET /values -> ${got.status} ${JSON.stringify(got.body)}`);
        assert.deepEqual(got.body, [42, Buffer.from('olvadi-sim value').toString('hex')]);
    } finally {
        await browser.close();
    }
});
