'use strict';
// olvadi: devices that speak olvadi's request/reply protocol over UDP, through
// the olvadi C library. Every call returns a promise; none blocks the event
// loop. See doc/node.md.
const { open, version } = require('./lib/device');
const { OlvadiError, TimeoutError } = require('./lib/errors');
const { resultText } = require('./lib/results');
const { TIMEOUT_MS_MAX, ITEMS_MAX } = require('./lib/limits');

module.exports = { version, open, resultText, OlvadiError, TimeoutError, TIMEOUT_MS_MAX, ITEMS_MAX };
