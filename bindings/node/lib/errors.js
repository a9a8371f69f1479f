'use strict';
const { resultText, ARGUMENT } = require('./results');

// A call that the library failed: `code` is its result code, `text` the
// library's sentence for it; the message adds what was being done.
class OlvadiError extends Error {
  constructor(code, detail) {
    const text = resultText(code);
    super(detail ? `${text} (${code}): ${detail}` : `${text} (${code})`);
    this.code = code;
    this.text = text;
  }
}
Object.defineProperty(OlvadiError.prototype, 'name', { value: 'OlvadiError', writable: true, configurable: true });

// No reply within the timeout (16), or sending timed out (17).
class TimeoutError extends OlvadiError {}
Object.defineProperty(TimeoutError.prototype, 'name', { value: 'TimeoutError', writable: true, configurable: true });

// A caller's mistake (code 1), found by the package or by the library:
// JavaScript's usual RangeError, carrying the code and its sentence like an
// OlvadiError does. Nothing was sent.
function argumentError(detail) {
  const error = new RangeError(detail);
  error.code = ARGUMENT;
  error.text = resultText(ARGUMENT);
  return error;
}

// What a failed bind (15) means, and what to try; the same words in every binding.
function bindHint(address, port) {
  return `the local port ${port} could not be bound on the address towards ${address}. A device on this host's ` +
    'own address holds that port itself: run it on another loopback address such as 127.0.0.2. Otherwise another ' +
    'program holds the port, or this program has the device open already';
}

function errorFor(code, detail) {
  if (code === ARGUMENT) return argumentError(detail ? `${resultText(code)} (${code}): ${detail}` : resultText(code));
  return code === 16 || code === 17 ? new TimeoutError(code, detail) : new OlvadiError(code, detail);
}

module.exports = { OlvadiError, TimeoutError, argumentError, bindHint, errorFor };
