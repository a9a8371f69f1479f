'use strict';
// olvadi: devices that speak olvadi's request/reply protocol over UDP, through
// the olvadi C library. Every call returns a promise; none blocks the event
// loop. See doc/node.md.
const { open, version } = require('./lib/device');
const { OlvadiError, TimeoutError } = require('./lib/errors');

module.exports = { version, open, OlvadiError, TimeoutError };
