'use strict';
// The devices the tests talk to: the simulator (olvadi-sim) as a child
// process, and a silent UDP socket that records what it receives and never
// answers. Both on 127.0.0.2, on a port the system picked.

const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..', '..');
const build = path.join(root, 'build', 'default');
process.env.OLVADI_LIBRARY = process.env.OLVADI_LIBRARY || path.join(build, 'libolvadi.so.2');
const simPath = process.env.OLVADI_SIM || path.join(build, 'tools', 'sim', 'olvadi-sim');
const sampleValues = path.join(root, 'tools', 'sim', 'sample-values.txt');

// Resolves with { port, stop() } once the simulator prints its one line.
function startSim({ address = '127.0.0.2', port = 0 } = {}) {
    return new Promise((resolve, reject) => {
        const child = spawn(simPath, ['--address', address, '--port', String(port), '--values', sampleValues],
            { stdio: ['ignore', 'pipe', 'pipe'] });
        let stderr = '';
        child.stderr.on('data', (d) => { stderr += d; });
        child.on('error', reject);
        child.on('exit', (code) => reject(new Error(`olvadi-sim exited with ${code}: ${stderr}`)));
        readline.createInterface({ input: child.stdout }).once('line', (line) => {
            const m = /^listening on [\d.]+:(\d+)$/.exec(line);
            if (!m)
                return reject(new Error(`olvadi-sim said: ${line}`));
            resolve({
                port: Number(m[1]),
                stop: () => new Promise((done) => {
                    child.removeAllListeners('exit');
                    child.once('exit', done);
                    child.kill('SIGTERM');
                }),
            });
        });
    });
}

// Resolves with { port, received: [Buffer], close() }.
function startSilent() {
    return new Promise((resolve, reject) => {
        const socket = dgram.createSocket('udp4');
        const received = [];
        socket.on('message', (data) => received.push(data));
        socket.once('error', reject);
        socket.bind(0, '127.0.0.2', () => resolve({
            port: socket.address().port,
            received,
            close: () => new Promise((done) => socket.close(done)),
        }));
    });
}

module.exports = { startSim, startSilent };
