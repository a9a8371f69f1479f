'use strict';
// The library's result codes with their sentences, as the list in
// include/olvadi.h gives them. The library's own text function is inline in
// the header, not exported, so the package keeps this copy; a test compares
// the two.
const RESULTS = Object.freeze([
  ['OLVADI_OK', 0, 'success'],
  ['OLVADI_ERR_ARGUMENT', 1, 'invalid argument'],
  ['OLVADI_ERR_HANDLE', 2, 'not a valid handle'],
  ['OLVADI_ERR_WRITE', 3, 'writing to the device failed'],
  ['OLVADI_ERR_READ', 4, 'reading from the device failed'],
  ['OLVADI_ERR_MEMORY', 6, 'out of memory'],
  ['OLVADI_ERR_NET_INIT', 7, 'the socket layer could not be started'],
  ['OLVADI_ERR_FRAME', 8, 'malformed reply frame'],
  ['OLVADI_ERR_COMMAND', 9, 'reply carries another command'],
  ['OLVADI_ERR_VALUES', 10, 'reply too short for the requested values'],
  ['OLVADI_ERR_SEQUENCE', 11, 'reply carries another sequence number'],
  ['OLVADI_ERR_NOT_REPLY', 12, 'frame received is not a reply'],
  ['OLVADI_ERR_GENERAL', 13, 'operation not supported or general failure'],
  ['OLVADI_ERR_SOCKET', 14, 'socket operation failed'],
  ['OLVADI_ERR_BIND', 15, 'the local address and port could not be bound'],
  ['OLVADI_ERR_RX_TIMEOUT', 16, 'no reply from the device within the timeout'],
  ['OLVADI_ERR_TX_TIMEOUT', 17, 'sending timed out'],
].map(Object.freeze));

const TEXTS = new Map(RESULTS.map(([, code, text]) => [code, text]));

function resultText(code) {
  return TEXTS.get(code) ?? 'unknown result code';
}

module.exports = { RESULTS, resultText, ARGUMENT: 1, HANDLE: 2, BIND: 15 };
