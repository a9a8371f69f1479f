'use strict';
// The items of the read and write nodes: the `items` property in the
// command-line client's syntax, `msg.items`, and the values of a write's
// payload, all checked here before anything is sent, so that a mistake names
// its item and no request leaves. The library checks again what only it
// knows (what one datagram carries).

const MAX_ID = 0xffffffff;
const MAX_LENGTH = 0xffff;

function quoted(text) {
    return `'${text}'`;
}

// A decimal number without leading zeros (so 010 is never taken for octal)
// or 0x and hex digits, at most max; the client's own rule.
function parseNumber(text, max) {
    let value = NaN;
    if (/^0[xX][0-9a-fA-F]+$/.test(text))
        value = parseInt(text.slice(2), 16);
    else if (/^(0|[1-9][0-9]*)$/.test(text))
        value = parseInt(text, 10);
    if (!Number.isSafeInteger(value) || value > max)
        throw new RangeError(`${quoted(text)} is not a decimal or 0x-hex number from 0 to ${max}`);
    return value;
}

// `0x10:2 0x11 0x20:8`: ID or ID:LEN separated by white space; a bare ID has
// length 4. Gives an array of [id, length].
function parseItems(text) {
    if (typeof text !== 'string')
        throw new TypeError('items must be a string such as 0x10:2 0x11 0x20:8');
    const words = text.split(/\s+/).filter((w) => w !== '');
    return words.map((word) => {
        const colon = word.indexOf(':');
        try {
            const id = parseNumber(colon < 0 ? word : word.slice(0, colon), MAX_ID);
            const length = colon < 0 ? 4 : parseNumber(word.slice(colon + 1), MAX_LENGTH);
            return [id, length];
        } catch (err) {
            throw new err.constructor(`item ${quoted(word)}: ${err.message}`);
        }
    });
}

function isUint(value, max) {
    return Number.isInteger(value) && value >= 0 && value <= max;
}

function checkItem(item, name) {
    const [id, length] = item;
    if (!isUint(id, MAX_ID))
        throw new RangeError(`${name}: id ${describe(id)} is not an integer from 0 to ${MAX_ID}`);
    if (!isUint(length, MAX_LENGTH))
        throw new RangeError(`${name}: length ${describe(length)} is not an integer from 0 to ${MAX_LENGTH}`);
    return [id, length];
}

// msg.items: an array of [id, length], as the read takes it.
function checkItems(items) {
    if (!Array.isArray(items) || items.length === 0)
        throw new TypeError('msg.items must be a non-empty array of [id, length]');
    return items.map((item, i) => {
        if (!Array.isArray(item) || item.length !== 2)
            throw new TypeError(`msg.items[${i}] is not [id, length]`);
        return checkItem(item, `msg.items[${i}]`);
    });
}

function bytes(n) {
    return n === 1 ? '1 byte' : `${n} bytes`;
}

function describe(value) {
    if (Buffer.isBuffer(value) || value instanceof Uint8Array)
        return `a Buffer of ${bytes(value.length)}`;
    if (typeof value === 'string')
        return `the string ${JSON.stringify(value)}`;
    if (typeof value === 'bigint')
        return `${value}n`;
    return JSON.stringify(value) === undefined ? String(value) : JSON.stringify(value);
}

// A write value for an item of `length` bytes: a number or bigint that fits
// (lengths 0 to 4), or a Buffer or hex string of exactly `length` bytes. Gives
// what the library takes: an integer up to 4 bytes, a Buffer above, where a
// Buffer or hex string of up to 4 bytes is read most significant byte first,
// as it goes on the wire.
function writeValue(value, length, name) {
    let data = null;
    if (Buffer.isBuffer(value) || value instanceof Uint8Array)
        data = Buffer.from(value);
    else if (typeof value === 'string') {
        if (value.length !== 2 * length || !/^[0-9a-fA-F]*$/.test(value))
            throw new RangeError(`${name}: ${describe(value)} is not ${length * 2} hex digits (${bytes(length)})`);
        data = Buffer.from(value, 'hex');
    }
    if (data) {
        if (data.length !== length)
            throw new RangeError(`${name}: ${describe(value)} is not ${bytes(length)} long`);
        if (length > 4)
            return data;
        return length === 0 ? 0 : data.readUIntBE(0, length);
    }
    if (typeof value === 'number' || typeof value === 'bigint') {
        if (length > 4)
            throw new TypeError(`${name}: a value of ${bytes(length)} is a Buffer or hex string, not the number ${describe(value)}`);
        const max = 2 ** (8 * length) - 1;
        const ok = typeof value === 'bigint' ? value >= 0n && value <= BigInt(max) : isUint(value, max);
        if (!ok)
            throw new RangeError(`${name}: ${describe(value)} is not an integer from 0 to ${max} (${bytes(length)})`);
        return Number(value);
    }
    throw new TypeError(`${name}: ${describe(value)} is not a number, Buffer or hex string`);
}

// The write node's payload: [id, length, value] triples, or with `items`
// configured just the values in that order. Gives [id, length, value] triples
// as the library takes them.
function writeItems(payload, items) {
    if (!Array.isArray(payload))
        throw new TypeError(items ? `msg.payload must be an array of ${items.length} values` : 'msg.payload must be an array of [id, length, value]');
    if (items) {
        if (payload.length !== items.length)
            throw new RangeError(`msg.payload has ${payload.length} values for ${items.length} items`);
        return items.map(([id, length], i) =>
            [id, length, writeValue(payload[i], length, `msg.payload[${i}] (item 0x${id.toString(16)}:${length})`)]);
    }
    if (payload.length === 0)
        throw new TypeError('msg.payload must be a non-empty array of [id, length, value]');
    return payload.map((entry, i) => {
        if (!Array.isArray(entry) || entry.length !== 3)
            throw new TypeError(`msg.payload[${i}] is not [id, length, value]`);
        const [id, length] = checkItem(entry, `msg.payload[${i}]`);
        return [id, length, writeValue(entry[2], length, `msg.payload[${i}] (item 0x${id.toString(16)}:${length})`)];
    });
}

module.exports = { parseItems, checkItems, writeItems };
