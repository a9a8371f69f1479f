'use strict';
// The items of the read and write nodes: the `items` property in the
// command-line client's syntax, parsed here (at deploy, so that a mistake
// shows at once), and a write's payload put in the form the olvadi package
// takes. The package checks ids, lengths and values, and the library what
// one datagram carries; neither is checked again here.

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

// A hex string becomes its bytes (the package takes a Buffer of exactly the
// item's length, also for lengths up to 4); anything else goes as it is.
function writeValue(value, name) {
    if (typeof value !== 'string')
        return value;
    if (value.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(value))
        throw new RangeError(`${name}: ${JSON.stringify(value)} is not a string of hex digits`);
    return Buffer.from(value, 'hex');
}

// The write node's payload: [id, length, value] triples, or with `items`
// configured just the values in that order. Gives [id, length, value] triples
// for the package.
function writeItems(payload, items) {
    if (!Array.isArray(payload))
        throw new TypeError(items ? `msg.payload must be an array of ${items.length} values` : 'msg.payload must be an array of [id, length, value]');
    if (items) {
        if (payload.length !== items.length)
            throw new RangeError(`msg.payload has ${payload.length} values for ${items.length} items`);
        return items.map(([id, length], i) => [id, length, writeValue(payload[i], `msg.payload[${i}]`)]);
    }
    return payload.map((entry, i) =>
        (Array.isArray(entry) && entry.length === 3 ? [entry[0], entry[1], writeValue(entry[2], `msg.payload[${i}]`)] : entry));
}

module.exports = { parseItems, writeItems };
