'use strict';
const fs = require('fs');
const os = require('os');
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
  const start = unprivilegedPortStart();
  const towards = `the local port ${port} could not be bound on the address towards ${address}`;
  switch (bindCause(address, port, start)) {
    case 'privileged':
      return `${towards}: the library binds the device's port number on this host too, and a port below ${start} ` +
        'needs CAP_NET_BIND_SERVICE (or a lower net.ipv4.ip_unprivileged_port_start)';
    case 'own_address':
      return `${towards}: the device is on this host's own address and holds that port itself; run it on another ` +
        'loopback address such as 127.0.0.2';
    default:
      return `${towards}: this program or another has that device open already, or another user's program holds ` +
        `the port (Linux: ss -ulpn 'sport = :${port}'; Windows, where a port serves one handle whatever its device: ` +
        'netstat -abno -p udp)';
  }
}

// Why a bind of the device's port towards `address` failed, as far as this
// process can tell: a port that needs privilege it lacks, a device on one of
// this host's own addresses (the library binds that very endpoint), or a
// socket of some other handle or user.
function bindCause(address, port, start) {
  if (port < start && !mayBindPrivileged()) return 'privileged';
  const own = Object.values(os.networkInterfaces()).flat().some((i) => i && i.family === 'IPv4' && i.address === address);
  return own ? 'own_address' : 'held';
}

// The lowest port a process may bind without privilege: Linux's sysctl; 0
// where no port needs privilege.
function unprivilegedPortStart() {
  if (process.platform !== 'linux') return 0;
  try {
    const start = Number.parseInt(fs.readFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', 'utf8'), 10);
    return Number.isInteger(start) ? start : 1024;
  } catch {
    return 1024;
  }
}

// Whether this process holds CAP_NET_BIND_SERVICE (bit 10 of its effective set).
function mayBindPrivileged() {
  try {
    const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('CapEff:'));
    return line ? (BigInt(`0x${line.split(/\s+/)[1]}`) >> 10n & 1n) === 1n : true;
  } catch {
    return true;
  }
}

function errorFor(code, detail) {
  if (code === ARGUMENT) return argumentError(detail ? `${resultText(code)} (${code}): ${detail}` : resultText(code));
  return code === 16 || code === 17 ? new TimeoutError(code, detail) : new OlvadiError(code, detail);
}

module.exports = { OlvadiError, TimeoutError, argumentError, bindHint, errorFor };
