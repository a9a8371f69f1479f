'use strict';
// Argument checks, made before anything is queued or sent: a TypeError for a
// value of the wrong kind, a RangeError (code 1) for one out of its range,
// each naming the item and why. Only what the C types cannot carry is checked
// here; the library refuses the rest (an item too long for a datagram, the
// address) with code 1, before it sends anything.
const { argumentError } = require('./errors');
const { TIMEOUT_MS_MAX, ITEMS_MAX } = require('./limits');

const U32_MAX = 0xffffffff;
const U16_MAX = 0xffff;

function kind(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (value instanceof Uint8Array) return value.constructor.name;
  return typeof value;
}

// An integer from 0 to max, given as a number or a bigint.
function unsigned(value, max, what, bits) {
  if (typeof value === 'number') {
    if (!Number.isInteger(value)) throw argumentError(`${what} ${value} is not an integer`);
  } else if (typeof value === 'bigint') {
    if (value < 0n || value > BigInt(max)) throw argumentError(`${what} ${value} is not in 0 to ${max} (${bits})`);
    return Number(value);
  } else {
    throw new TypeError(`${what} must be an integer, not ${kind(value)}`);
  }
  if (value < 0 || value > max) throw argumentError(`${what} ${value} is not in 0 to ${max} (${bits})`);
  return value;
}

function itemList(items, what) {
  if (!Array.isArray(items)) throw new TypeError(`items must be an array of ${what}, not ${kind(items)}`);
  if (items.length === 0) throw argumentError('the list of items is empty');
  if (items.length > ITEMS_MAX) throw argumentError(`${items.length} items: one call takes at most ${ITEMS_MAX}`);
  return items;
}

function idAndLength(item, i) {
  const id = unsigned(item[0], U32_MAX, `items[${i}]: id`, '32 bits');
  const length = unsigned(item[1], U16_MAX, `items[${i}]: length`, '16 bits');
  return [id, length];
}

// Read items [[id, length], ...]: { ids, lengths, dataBytes }.
function readPlan(items) {
  itemList(items, '[id, length] pairs');
  const count = items.length;
  const ids = new Array(count);
  const lengths = new Array(count);
  let dataBytes = 0;
  for (let i = 0; i < count; i++) {
    const item = items[i];
    if (!Array.isArray(item) || item.length !== 2) throw new TypeError(`items[${i}]: ${kind(item)} is not an [id, length] pair`);
    const [id, length] = idAndLength(item, i);
    ids[i] = id;
    lengths[i] = length;
    if (length > 4) dataBytes += length;
  }
  return { ids, lengths, values: null, dataBytes };
}

// Write items [[id, length, value], ...]: { ids, lengths, values, dataBytes },
// with every value an unsigned number (lengths 0 to 4) or a copy of the bytes
// (longer), so that a caller may reuse its buffer at once.
function writePlan(items) {
  itemList(items, '[id, length, value] triples');
  const count = items.length;
  const ids = new Array(count);
  const lengths = new Array(count);
  const values = new Array(count);
  let dataBytes = 0;
  for (let i = 0; i < count; i++) {
    const item = items[i];
    if (!Array.isArray(item) || item.length !== 3) {
      throw new TypeError(`items[${i}]: ${kind(item)} is not an [id, length, value] triple`);
    }
    const [id, length] = idAndLength(item, i);
    ids[i] = id;
    lengths[i] = length;
    const value = item[2];
    if (value instanceof Uint8Array) {
      if (value.length !== length) {
        throw argumentError(`items[${i}]: the value has ${value.length} bytes, its length is ${length}`);
      }
      if (length > 4) {
        values[i] = Uint8Array.prototype.slice.call(value);
        dataBytes += length;
      } else {
        let number = 0;
        for (let k = 0; k < length; k++) number = number * 256 + value[k];
        values[i] = number;
      }
    } else if (length > 4) {
      throw new TypeError(`items[${i}]: a value of length ${length} must be a Buffer or Uint8Array, not ${kind(value)}`);
    } else if (typeof value === 'number' || typeof value === 'bigint') {
      const max = 2 ** (8 * length) - 1;
      const fits = typeof value === 'number'
        ? Number.isInteger(value) && value >= 0 && value <= max
        : value >= 0n && value <= BigInt(max);
      if (!fits) {
        throw argumentError(`items[${i}]: value ${value} does not fit ${length} byte${length === 1 ? '' : 's'}` +
          (length === 0 ? ' (length 0 carries only 0)' : ` (0 to ${max})`));
      }
      values[i] = Number(value);
    } else {
      throw new TypeError(`items[${i}]: a value of length ${length} must be an integer (number or bigint), ` +
        `a Buffer or a Uint8Array, not ${kind(value)}`);
    }
  }
  return { ids, lengths, values, dataBytes };
}

function openArguments(address, port, options) {
  if (typeof address !== 'string') throw new TypeError(`address must be a string, not ${kind(address)}`);
  if (address.includes('\0')) throw new TypeError(`address ${JSON.stringify(address)} holds a NUL character`);
  if (typeof port !== 'number') throw new TypeError(`port must be an integer, not ${kind(port)}`);
  if (!Number.isInteger(port) || port < 1 || port > U16_MAX) throw argumentError(`port ${port} is not in 1 to ${U16_MAX}`);
  let timeoutMs = 1000;
  if (options !== undefined) {
    if (options === null || typeof options !== 'object') throw new TypeError(`options must be an object, not ${kind(options)}`);
    if (options.timeoutMs !== undefined) {
      if (typeof options.timeoutMs !== 'number') {
        throw new TypeError(`options.timeoutMs must be an integer, not ${kind(options.timeoutMs)}`);
      }
      timeoutMs = options.timeoutMs;
      if (!Number.isInteger(timeoutMs) || timeoutMs < 0 || timeoutMs > TIMEOUT_MS_MAX) {
        throw argumentError(`options.timeoutMs ${timeoutMs} is not in 0 to ${TIMEOUT_MS_MAX} (0 waits without limit)`);
      }
    }
  }
  return timeoutMs;
}

// The signal of a call's options: undefined, or an AbortSignal.
function signalOf(options) {
  const signal = options.signal;
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function') {
    throw new TypeError(`options.signal must be an AbortSignal, not ${kind(signal)}`);
  }
  return signal;
}

// A timestamp's or a read's options, { signal }: the signal or undefined.
function callOptions(options) {
  if (options === undefined) return undefined;
  if (options === null || typeof options !== 'object') throw new TypeError(`options must be an object, not ${kind(options)}`);
  return signalOf(options);
}

// A write's options, { ack, signal }: { ack, signal }, ack true unless false.
function writeOptions(options) {
  if (options === undefined) return { ack: true, signal: undefined };
  if (options === null || typeof options !== 'object') throw new TypeError(`options must be an object, not ${kind(options)}`);
  let ack = true;
  if (options.ack !== undefined) {
    if (typeof options.ack !== 'boolean') throw new TypeError(`options.ack must be a boolean, not ${kind(options.ack)}`);
    ack = options.ack;
  }
  return { ack, signal: signalOf(options) };
}

module.exports = { readPlan, writePlan, openArguments, callOptions, writeOptions };
