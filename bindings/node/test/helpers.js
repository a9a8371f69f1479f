'use strict';
// What the tests share: the package (bindings/node, with the library from
// OLVADI_LIBRARY, by default the build in build/default), the simulator
// (OLVADI_SIM), and a scripted UDP peer on 127.0.0.2; many devices on one
// port, each on an address of its own.
const path = require('node:path');
const dgram = require('node:dgram');
const { spawn } = require('node:child_process');
const { once } = require('node:events');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = path.join(ROOT, 'build', 'default');
process.env.OLVADI_LIBRARY ||= path.join(BUILD, 'libolvadi.so.2');
const SIM = process.env.OLVADI_SIM || path.join(BUILD, 'tools', 'sim', 'olvadi-sim');
const SAMPLE_VALUES = path.join(ROOT, 'tools', 'sim', 'sample-values.txt');
const HEADER = path.join(ROOT, 'include', 'olvadi.h');
const PACKAGE = path.resolve(__dirname, '..');
const DEVICE_ADDRESS = '127.0.0.2';
const ATTEMPTS = 20;

const CMD_TIMESTAMP = 0x0583;
const CMD_WRITE = 0x1183;
const CMD_READ = 0x1283;

const olvadi = require(PACKAGE);

// Whether the port that the library binds for a device on this port (the same
// number on 127.0.0.1) is free: the system chose the device's port on
// 127.0.0.2 alone, and another program may hold it on 127.0.0.1.
async function librarySideFree(port) {
  const probe = dgram.createSocket('udp4');
  try {
    probe.bind(port, '127.0.0.1');
    await once(probe, 'listening');
    return true;
  } catch {
    return false;
  } finally {
    probe.close();
  }
}

// A device could not have the port asked for on its address.
class PortTaken extends Error {}

// Whether the library refuses a handle to this device with 15: something
// other than this user's handles holds the port on the library's side
// (127.0.0.1). Opening a device sends nothing.
async function libraryRefuses(address, port) {
  try {
    await (await olvadi.open(address, port, { timeoutMs: 100 })).close();
    return false;
  } catch (error) {
    if (error.code === 15) return true;
    throw error;
  }
}

// A device on each address, all on one port number, as a plant's identical
// devices are: the system chooses the port for the first (start(address, 0)),
// the others are bound to it. If one of them cannot have it (start throws
// PortTaken), or the library cannot bind it for the first, every device of
// the set is stopped (stop(device)) and the set tried again on a new port.
async function onOnePort(addresses, start, stop) {
  for (let n = 0; n < ATTEMPTS; n++) {
    const devices = [];
    try {
      devices.push(await start(addresses[0], 0));
      const { port } = devices[0];
      if (await libraryRefuses(addresses[0], port)) throw new PortTaken(`the library's side of port ${port}`);
      for (const address of addresses.slice(1)) devices.push(await start(address, port));
      return devices;
    } catch (error) {
      await Promise.all(devices.map(stop));
      if (!(error instanceof PortTaken)) throw error;
    }
  }
  throw new Error(`no port free for ${addresses.length} devices from ${addresses[0]} on`);
}

// A UDP socket on address:port (0: of the system's choosing), or PortTaken.
async function bindSocket(address, port) {
  const socket = dgram.createSocket('udp4');
  try {
    socket.bind(port, address);
    await once(socket, 'listening');
    return socket;
  } catch (error) {
    socket.close();
    throw new PortTaken(`${address}:${port}: ${error.message}`);
  }
}

// A frame with markers and a length field equal to its size; a reply unless
// flags say otherwise.
function frame(command, sequence, payload = Buffer.alloc(0), { flags = 0x40, noReply = 0 } = {}) {
  const head = Buffer.from([0xf0, 0x5a, 0, 0, command & 0xff, (command >> 8) | flags, sequence & 0xff, noReply]);
  head.writeUInt16BE(payload.length + 10, 2);
  return Buffer.concat([head, payload, Buffer.from([0xa5, 0x0f])]);
}

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');
const commandOf = (request) => request[4] | ((request[5] & 0x3f) << 8);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A scripted device: a UDP socket (from start(), on 127.0.0.2; from
// onOnePort(addresses), on those addresses and one port) whose answers the
// test chooses. script(request, index) returns the datagrams to send back, each a
// Buffer or { delay: ms, data }; by default nothing.
class Peer {
  static async start() {
    for (let i = 0; i < ATTEMPTS; i++) {
      const socket = dgram.createSocket('udp4');
      socket.bind(0, DEVICE_ADDRESS);
      await once(socket, 'listening');
      const { port } = socket.address();
      if (await librarySideFree(port)) return new Peer(socket, port);
      socket.close();
    }
    throw new Error('no port free on both 127.0.0.2 and 127.0.0.1 for the peer');
  }

  static async onOnePort(addresses) {
    return onOnePort(addresses, async (address, port) => {
      const socket = await bindSocket(address, port);
      return new Peer(socket, socket.address().port);
    }, (peer) => peer.close());
  }

  constructor(socket, port) {
    this.socket = socket;
    this.address = socket.address().address;
    this.port = port;
    this.requests = [];
    this.sent = 0; // datagrams sent back
    this.script = () => [];
    socket.on('message', (request, sender) => {
      const index = this.requests.length;
      this.requests.push(request);
      for (const answer of this.script(request, index)) {
        const { delay = 0, data } = Buffer.isBuffer(answer) ? { data: answer } : answer;
        const send = () => {
          this.sent++;
          this.socket.send(data, sender.port, sender.address);
        };
        if (delay) setTimeout(send, delay);
        else send();
      }
    });
  }

  // Resolves once the peer has seen n requests (a write without ack returns
  // when its datagram is sent, before the peer has it).
  async received(n, ms = 2000) {
    const until = Date.now() + ms;
    while (this.requests.length < n && Date.now() < until) await sleep(2);
    return this.requests.length >= n;
  }

  // Answers every request as a well-formed device would, with these payloads.
  answerWith({ timestamp = Buffer.alloc(8), read = () => Buffer.alloc(0) } = {}) {
    this.script = (request) => {
      const command = commandOf(request);
      const payload = command === CMD_TIMESTAMP ? timestamp : command === CMD_READ ? read(request) : Buffer.alloc(0);
      return request[7] ? [] : [frame(command, request[6], payload)];
    };
  }

  close() {
    this.socket.close();
  }
}

// One olvadi-sim process on 127.0.0.2 with the sample values.
class Sim {
  static async start(...options) {
    for (let i = 0; i < ATTEMPTS; i++) {
      const child = spawn(SIM, ['--address', DEVICE_ADDRESS, '--port', '0', '--values', SAMPLE_VALUES, ...options], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const [line] = await Promise.race([
        once(child.stdout, 'data'),
        once(child, 'exit').then(([code]) => { throw new Error(`olvadi-sim did not start (exit ${code})`); }),
      ]);
      const match = /listening on ([\d.]+):(\d+)/.exec(String(line));
      if (!match) throw new Error(`olvadi-sim: ${line}`);
      const sim = new Sim(child, match[1], Number(match[2]));
      if (await librarySideFree(sim.port)) return sim;
      await sim.stop();
    }
    throw new Error('no port free on both 127.0.0.2 and 127.0.0.1 for olvadi-sim');
  }

  constructor(child, address, port) {
    this.child = child;
    this.address = address;
    this.port = port;
    this.stderr = '';
    child.stderr.on('data', (chunk) => { this.stderr += chunk; });
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = once(this.child, 'exit');
      this.child.kill('SIGTERM');
      await exited;
    }
    return this.stderr;
  }
}

module.exports = {
  olvadi, Peer, Sim, PortTaken, onOnePort, bindSocket, frame, hex, commandOf, sleep, librarySideFree,
  ROOT, BUILD, HEADER, PACKAGE, SIM, DEVICE_ADDRESS, CMD_TIMESTAMP, CMD_WRITE, CMD_READ,
};
