'use strict';
// Device: one handle of the library, talking to one device. Its calls run one
// at a time in the order made (a handle is used by one thread at a time), each
// on a thread of the pool; different devices wait in parallel.
const { library } = require('./library');
const { pool, Watch } = require('./pool');
const { bindHint, errorFor, OlvadiError } = require('./errors');
const { BIND, HANDLE } = require('./results');
const items = require('./items');
const C = require('./control');

const RECORD = 16; // sizeof(olvadi_value) on both platforms: id, length, padding, value or pointer
const noop = () => {};

// Native memory for a device's records and the bytes of its long values,
// reused by every call and grown when a call needs more.
class Arena {
  constructor() {
    this.size = 0;
    this.pointer = null;
  }

  reserve(size) {
    if (size <= this.size) return;
    this.free();
    const { koffi } = library();
    let grown = 256;
    while (grown < size) grown *= 2;
    this.pointer = koffi.alloc('uint8_t', grown);
    this.size = grown;
    const buffer = koffi.view(this.pointer, grown);
    this.bytes = new Uint8Array(buffer);
    this.u16 = new Uint16Array(buffer);
    this.u32 = new Uint32Array(buffer);
    this.u64 = new BigUint64Array(buffer);
  }

  free() {
    if (this.pointer !== null) library().koffi.free(this.pointer);
    this.pointer = null;
    this.size = 0;
    this.bytes = this.u16 = this.u32 = this.u64 = null; // views of the memory just freed
  }
}

// A device dropped without close(): its handle and memory are released.
const finalizer = new FinalizationRegistry(({ handle, arena }) => {
  library().destroy(handle);
  arena.free();
  pool.closed();
});

class Device {
  #handle;
  #arena = new Arena();
  #tail = null; // the last queued call, settled or not
  #closing = null;
  #closed = false;
  #where;
  #words = new Uint32Array(2);
  #watch = new Watch();

  constructor(handle, address, port, timeoutMs) {
    this.#handle = handle;
    this.address = address;
    this.port = port;
    this.timeoutMs = timeoutMs;
    this.#where = `${address}:${port}`;
    finalizer.register(this, { handle, arena: this.#arena }, this);
  }

  // The library's handle, for the benchmark's C loop (bench/read_ratio.js).
  static handleOf(device) {
    return device.#handle;
  }

  get closed() {
    return this.#closed;
  }

  // Runs task after every call made before it; its promise.
  #enqueue(task) {
    const run = this.#tail === null ? task() : this.#tail.then(task);
    const settled = run.then(noop, noop);
    this.#tail = settled;
    settled.then(() => {
      if (this.#tail === settled) this.#tail = null;
    });
    return run;
  }

  #closedError(what) {
    return new OlvadiError(HANDLE, `${what} ${this.#where}: the device is closed`);
  }

  timestamp() {
    if (this.#closed) return Promise.reject(this.#closedError('timestamp from'));
    return this.#enqueue(async () => {
      const code = await pool.run(C.TIMESTAMP, this.#handle, 0n, 0, 0, this.#words, this.#watch);
      if (code !== 0) throw errorFor(code, `timestamp from ${this.#where}`);
      return { first: this.#words[0], second: this.#words[1] };
    });
  }

  // After close() every call rejects with code 2, bad arguments or not.
  read(list) {
    if (this.#closed) return Promise.reject(this.#closedError('read from'));
    let plan;
    try {
      plan = items.readPlan(list);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#enqueue(() => this.#exchange(C.READ, plan, 0, 'read'));
  }

  write(list, options) {
    if (this.#closed) return Promise.reject(this.#closedError('write to'));
    let plan;
    let ack;
    try {
      plan = items.writePlan(list);
      ack = items.writeOptions(options);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#enqueue(() => this.#exchange(C.WRITE, plan, ack ? 1 : 0, 'write'));
  }

  // Lays the items out as olvadi_value records, makes the one call (the
  // library splits the list over frames), and for a read returns the values.
  async #exchange(op, plan, flag, verb) {
    const { ids, lengths, values } = plan;
    const count = ids.length;
    const recordBytes = count * RECORD;
    const arena = this.#arena;
    arena.reserve(recordBytes + plan.dataBytes);
    const { u16, u32, u64, bytes } = arena;
    const base = arena.pointer;
    let data = recordBytes;
    for (let i = 0; i < count; i++) {
      const at = i * 4; // in 32-bit words
      const length = lengths[i];
      u32[at] = ids[i];
      u16[at * 2 + 2] = length;
      u16[at * 2 + 3] = 0;
      if (length > 4) {
        u64[at / 2 + 1] = base + BigInt(data);
        if (values !== null) bytes.set(values[i], data);
        data += length;
      } else {
        u32[at + 2] = values === null ? 0 : values[i];
        u32[at + 3] = 0;
      }
    }
    const code = await pool.run(op, this.#handle, base, count, flag, null, this.#watch);
    if (code !== 0) {
      throw errorFor(code, `${verb} of ${count} item${count === 1 ? '' : 's'} ${verb === 'read' ? 'from' : 'to'} ${this.#where}`);
    }
    if (op !== C.READ) return undefined;
    const out = new Array(count);
    data = recordBytes;
    for (let i = 0; i < count; i++) {
      const length = lengths[i];
      if (length > 4) {
        out[i] = Buffer.from(bytes.subarray(data, data + length));
        data += length;
      } else {
        out[i] = u32[i * 4 + 2];
      }
    }
    return out;
  }

  // Destroys the handle after the calls made before; any number of times.
  close() {
    if (this.#closing !== null) return this.#closing;
    this.#closed = true;
    const closing = this.#enqueue(async () => {
      const code = library().destroy(this.#handle);
      if (code !== 0) {
        this.#closing = null; // the next close tries again
        throw errorFor(code, `close of ${this.#where}`);
      }
      finalizer.unregister(this);
      this.#handle = null;
      this.#arena.free();
      pool.closed();
    });
    this.#closing = closing;
    return closing;
  }
}

async function open(address, port, options) {
  const timeoutMs = items.openArguments(address, port, options);
  const lib = library();
  const out = [null];
  const code = lib.create(out, address, port, timeoutMs);
  if (code !== 0) throw errorFor(code, code === BIND ? bindHint(address, port) : `open of ${address}:${port}`);
  try {
    await pool.opened(lib.file);
  } catch (error) {
    lib.destroy(out[0]);
    throw error;
  }
  return new Device(out[0], address, port, timeoutMs);
}

function version() {
  const out = [0];
  const code = library().versionGet(out);
  if (code !== 0) throw errorFor(code, 'version');
  return { major: out[0] >> 8, minor: out[0] & 0xff };
}

module.exports = { Device, open, version };
