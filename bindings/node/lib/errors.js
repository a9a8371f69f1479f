'use strict';
const { resultText } = require('./results');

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

function errorFor(code, detail) {
  return code === 16 || code === 17 ? new TimeoutError(code, detail) : new OlvadiError(code, detail);
}

module.exports = { OlvadiError, TimeoutError, errorFor };
