'use strict';
// The block that one pool thread shares with the main thread: a state word
// that both wait on with Atomics, the call's operands and its results.
const STATE = 0; // IDLE, CALL (main to thread) or DONE (thread to main)
const OP = 1;
const COUNT = 2;
const FLAG = 3;
const RESULT = 4;
const FIRST = 5; // timestamp words, as uint32
const SECOND = 6;
const POINTERS = 32; // byte offset of two uint64: handle, items
const SIZE = 64;

const IDLE = 0;
const CALL = 1;
const DONE = 2;

const TIMESTAMP = 1;
const READ = 2;
const WRITE = 3;

// Set by the main thread when the thread ended during a call.
const THREAD_ENDED = -1;

module.exports = { STATE, OP, COUNT, FLAG, RESULT, FIRST, SECOND, POINTERS, SIZE, IDLE, CALL, DONE,
  TIMESTAMP, READ, WRITE, THREAD_ENDED };
