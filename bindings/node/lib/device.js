'use strict';
// Device: one handle of the library, talking to one device. Its calls run one
// at a time in the order made (a handle is used by one thread at a time), each
// on a thread of the native pool (src/pool.h); different devices wait in
// parallel. A call lives in the native part from the moment it is made until
// its result is back: its records, its result and the promise it settles are
// its own, so no result can reach another call.
const { library } = require('./library');
const { threadLimit } = require('./pool');
const { bindHint, errorFor, OlvadiError } = require('./errors');
const { BIND, HANDLE } = require('./results');
const items = require('./items');

// The native part's operations (src/pool.h).
const TIMESTAMP = 1;
const READ = 2;
const WRITE = 3;

const RECORD = 16; // sizeof(olvadi_value) on both platforms: id, length, padding, value or pointer

// A native result that is not a failure: values, a timestamp, or undefined.
function failed(result) {
  return result !== undefined && typeof result !== 'object';
}

// A failure's error: the code with what was being done, or the pool's own
// sentence (a string) when the call could not be made at all.
function failure(result, what) {
  return typeof result === 'string' ? new Error(result) : errorFor(result, what);
}

class Device {
  #native;
  #closing = null;
  #closed = false;
  #where;
  #ids = 0;
  // The records of the call being made, copied by the native part at once,
  // so one block serves every call of the device.
  #block = null;
  #u16 = null;
  #u32 = null;

  constructor(native, address, port, timeoutMs) {
    this.#native = native;
    this.address = address;
    this.port = port;
    this.timeoutMs = timeoutMs;
    this.#where = `${address}:${port}`;
  }

  get closed() {
    return this.#closed;
  }

  #closedError(what) {
    return new OlvadiError(HANDLE, `${what} ${this.#where}: the device is closed`);
  }

  // Hands one call to the native part; its promise. With a signal, the call
  // is withdrawn while it waits (nothing sent), and the promise rejects with
  // the signal's reason whenever it aborts; a call already in the library
  // runs to its end and its result is dropped.
  #call(op, block, count, flag, signal, what) {
    if (signal !== undefined && signal.aborted) return Promise.reject(signal.reason);
    const native = this.#native;
    const id = (this.#ids = (this.#ids + 1) >>> 0);
    const pending = library().submit(native, op, block, count, flag, id);
    if (signal === undefined) {
      return pending.then((result) => {
        if (failed(result)) throw failure(result, what());
        return result;
      });
    }
    return new Promise((resolve, reject) => {
      const abort = () => {
        library().cancel(native, id, signal.reason);
        reject(signal.reason);
      };
      signal.addEventListener('abort', abort, { once: true });
      pending.then((result) => {
        signal.removeEventListener('abort', abort);
        if (failed(result)) reject(failure(result, what()));
        else resolve(result);
      }, (error) => {
        signal.removeEventListener('abort', abort);
        reject(error);
      });
    });
  }

  timestamp(options) {
    if (this.#closed) return Promise.reject(this.#closedError('timestamp from'));
    let signal;
    try {
      signal = items.callOptions(options);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#call(TIMESTAMP, null, 0, 0, signal, () => `timestamp from ${this.#where}`);
  }

  // After close() every call rejects with code 2, bad arguments or not.
  read(list, options) {
    if (this.#closed) return Promise.reject(this.#closedError('read from'));
    let plan;
    let signal;
    try {
      plan = items.readPlan(list);
      signal = items.callOptions(options);
    } catch (error) {
      return Promise.reject(error);
    }
    if (signal !== undefined && signal.aborted) return Promise.reject(signal.reason);
    return this.#call(READ, this.#records(plan), plan.ids.length, 0, signal, () => this.#what('read', plan));
  }

  write(list, options) {
    if (this.#closed) return Promise.reject(this.#closedError('write to'));
    let plan;
    let write;
    try {
      plan = items.writePlan(list);
      write = items.writeOptions(options);
    } catch (error) {
      return Promise.reject(error);
    }
    const { ack, signal } = write;
    if (signal !== undefined && signal.aborted) return Promise.reject(signal.reason);
    return this.#call(WRITE, this.#records(plan), plan.ids.length, ack ? 1 : 0, signal, () => this.#what('write', plan));
  }

  #what(verb, plan) {
    const count = plan.ids.length;
    return `${verb} of ${count} item${count === 1 ? '' : 's'} ${verb === 'read' ? 'from' : 'to'} ${this.#where}`;
  }

  // Lays the items out as olvadi_value records in the device's block, the
  // long values' bytes after them; a long item's pointer field holds its
  // bytes' offset in the block, which the native part turns into a pointer
  // into its own copy. A view of the block's used part.
  #records(plan) {
    const { ids, lengths, values } = plan;
    const count = ids.length;
    const recordBytes = count * RECORD;
    const size = recordBytes + plan.dataBytes;
    if (this.#block === null || this.#block.length < size) {
      let grown = 256;
      while (grown < size) grown *= 2;
      this.#block = new Uint8Array(grown);
      this.#u16 = new Uint16Array(this.#block.buffer);
      this.#u32 = new Uint32Array(this.#block.buffer);
    }
    const bytes = this.#block;
    const u16 = this.#u16;
    const u32 = this.#u32;
    let data = recordBytes;
    for (let i = 0; i < count; i++) {
      const at = i * 4; // in 32-bit words
      const length = lengths[i];
      u32[at] = ids[i];
      u16[at * 2 + 2] = length;
      u16[at * 2 + 3] = 0;
      u32[at + 3] = 0;
      if (length > 4) {
        u32[at + 2] = data;
        if (values !== null) bytes.set(values[i], data);
        data += length;
      } else {
        u32[at + 2] = values === null ? 0 : values[i];
      }
    }
    return bytes.subarray(0, size);
  }

  // Destroys the handle after the calls made before; any number of times.
  // A close that fails still takes the device out of the pool's count; the
  // next close tries again.
  close() {
    if (this.#closing !== null) return this.#closing;
    this.#closed = true;
    const done = (code) => {
      if (code !== 0) {
        this.#closing = null;
        throw errorFor(code, `close of ${this.#where}`);
      }
    };
    const result = library().close(this.#native);
    if (typeof result === 'number') {
      if (result !== 0) return Promise.reject(errorFor(result, `close of ${this.#where}`));
      this.#closing = Promise.resolve();
      return this.#closing;
    }
    const closing = result.then(done);
    this.#closing = closing;
    return closing;
  }
}

let limited = false;

async function open(address, port, options) {
  const timeoutMs = items.openArguments(address, port, options);
  const native = library();
  if (!limited) {
    native.limit(threadLimit());
    limited = true;
  }
  const result = native.open(address, port, timeoutMs);
  if (typeof result === 'number') {
    throw errorFor(result, result === BIND ? bindHint(address, port) : `open of ${address}:${port}`);
  }
  return new Device(result, address, port, timeoutMs);
}

function version() {
  const [code, value] = library().version();
  if (code !== 0) throw errorFor(code, 'version');
  return { major: value >> 8, minor: value & 0xff };
}

module.exports = { Device, open, version };
