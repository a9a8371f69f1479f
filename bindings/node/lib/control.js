'use strict';
// The block that one pool thread shares with the main thread: a state word
// that both wait on with Atomics, the call's operands and its results, and a
// generation number on each side that ties a result to the call it answers.
//
// One call goes IDLE -> CALL (main: operands, CALL_GEN, then STATE) -> DONE
// (thread: results, RESULT_GEN, then STATE) -> IDLE (main, once it has taken
// the result). The result in the block belongs to the call of generation g
// only when STATE is DONE and RESULT_GEN is g; any other state, or a wake-up
// of a wait on STATE, says nothing about that call (see Thread.call in
// pool.js).
const STATE = 0; // IDLE, CALL (main to thread) or DONE (thread to main)
const OP = 1;
const COUNT = 2;
const FLAG = 3;
const RESULT = 4;
const FIRST = 5; // timestamp words, as uint32
const SECOND = 6;
const CALL_GEN = 7; // the call's generation, written by the main thread with its operands
const RESULT_GEN = 8; // the generation that RESULT answers, written by the thread with it
const POINTERS = 40; // byte offset of two uint64: handle, items (after the words above)
const SIZE = 64;

const IDLE = 0;
const CALL = 1;
const DONE = 2;

const TIMESTAMP = 1;
const READ = 2;
const WRITE = 3;

// Set by the main thread when the thread ended during a call.
const THREAD_ENDED = -1;

module.exports = { STATE, OP, COUNT, FLAG, RESULT, FIRST, SECOND, CALL_GEN, RESULT_GEN, POINTERS, SIZE,
  IDLE, CALL, DONE, TIMESTAMP, READ, WRITE, THREAD_ENDED };
