/// <reference types="node" />
// Types of the olvadi package: devices that speak olvadi's request/reply
// protocol over UDP, through the olvadi C library.

/** The library's version, e.g. `{ major: 2, minor: 1 }`. */
export function version(): { major: number; minor: number };

export interface OpenOptions {
  /** Reply timeout per frame in milliseconds, 0 to TIMEOUT_MS_MAX; 0 waits without limit. Default 1000. */
  timeoutMs?: number;
}

/**
 * Options of every call on a device. `signal` withdraws the call: while it waits (behind the device's earlier
 * calls, or for a thread of the pool) it is taken out of line with nothing sent; once in the library it runs to
 * its end and its result is dropped. Either way the promise rejects with `signal.reason` when the signal aborts,
 * and at once, nothing sent, when it has aborted already.
 */
export interface CallOptions {
  signal?: AbortSignal;
}

export interface WriteOptions extends CallOptions {
  /** Wait for the device's acknowledgement of every frame. Default true. */
  ack?: boolean;
}

/** An item to read: its 32-bit id and its length in bytes (0 to 65,535; the library refuses one longer than a datagram carries, 65,497). */
export type ReadItem = readonly [id: number, length: number];

/**
 * An item to write: id, length (0 to 65,535; at most 65,490 fit a datagram) and value: for lengths 0 to 4 an
 * unsigned integer that fits `length` bytes (number or bigint), or a Buffer or
 * Uint8Array of exactly `length` bytes.
 */
export type WriteItem = readonly [id: number, length: number, value: number | bigint | Uint8Array];

/** A value read: a number for lengths 0 to 4, a Buffer of exactly the length for longer ones. */
export type Value = number | Buffer;

/** The device's timestamp: its two words in reply order. */
export interface Timestamp {
  first: number;
  second: number;
}

/** One device. Calls run one at a time, in the order made; they reject with an OlvadiError, or with a RangeError (code 1) or TypeError for a bad argument, nothing sent. */
export interface Device {
  readonly address: string;
  readonly port: number;
  readonly timeoutMs: number;
  /** True once close() was called. */
  readonly closed: boolean;
  timestamp(options?: CallOptions): Promise<Timestamp>;
  read(items: readonly ReadItem[], options?: CallOptions): Promise<Value[]>;
  write(items: readonly WriteItem[], options?: WriteOptions): Promise<void>;
  /** Destroys the handle after the calls made before it; any number of times. */
  close(): Promise<void>;
}

/** The longest reply timeout, in milliseconds (the header's OLVADI_TIMEOUT_MS_MAX). */
export const TIMEOUT_MS_MAX: number;
/** The most items in one read or write (the header's OLVADI_ITEMS_MAX). */
export const ITEMS_MAX: number;

/** The library's sentence for a result code; "unknown result code" for any other number. */
export function resultText(code: number): string;

/** Opens a device at a dotted-decimal IPv4 address and a UDP port (1 to 65535). */
export function open(address: string, port: number, options?: OpenOptions): Promise<Device>;

/** A call the library failed: `code` is its result code, `text` its sentence. */
export class OlvadiError extends Error {
  constructor(code: number, detail?: string);
  readonly code: number;
  readonly text: string;
}

/** No reply within the timeout (code 16), or sending timed out (17). */
export class TimeoutError extends OlvadiError {}
