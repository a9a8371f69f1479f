'use strict';
// One thread of the pool (lib/pool.js): waits for a call in its control
// block, makes it with the library's blocking function, and hands back the
// result. The wait for a device's reply happens here, never on the main
// thread.
const os = require('node:os');
const { workerData, parentPort } = require('node:worker_threads');
const koffi = require('koffi');
const { declare } = require('./library');
const C = require('./control');

const lib = declare(workerData.file);
const control = new Int32Array(workerData.control, 0, C.POINTERS / 4);
const words = new Uint32Array(workerData.control, 0, C.POINTERS / 4);
const pointers = new BigUint64Array(workerData.control, C.POINTERS, 2);
const stamp = koffi.alloc('uint32_t', 2);
const stampWords = new Uint32Array(koffi.view(stamp, 8));
const stampSecond = stamp + 4n;

// After a call the thread watches its block for a short while before it
// sleeps: a device polled in a loop then hands its next call to a running
// thread, instead of waking a sleeping one (tens of microseconds, often more
// than the exchange itself). At most SPIN_MS of one core per call; never when
// the process has only one core to run on, where the watching would take the
// core from the main thread.
const SPIN_MS = os.availableParallelism() > 1 ? 0.1 : 0;

parentPort.postMessage('ready');

for (;;) {
  let state = Atomics.load(control, C.STATE);
  if (state !== C.CALL && SPIN_MS > 0) {
    const until = performance.now() + SPIN_MS;
    do {
      for (let i = 0; i < 64 && (state = Atomics.load(control, C.STATE)) !== C.CALL; i++);
    } while (state !== C.CALL && performance.now() < until);
  }
  while ((state = Atomics.load(control, C.STATE)) !== C.CALL) Atomics.wait(control, C.STATE, state);
  const handle = pointers[0];
  let code;
  switch (control[C.OP]) {
    case C.TIMESTAMP:
      code = lib.timestampGet(handle, stamp, stampSecond);
      if (code === 0) {
        words[C.FIRST] = stampWords[0];
        words[C.SECOND] = stampWords[1];
      }
      break;
    case C.READ:
      code = lib.valuesGet(handle, pointers[1], control[C.COUNT]);
      break;
    case C.WRITE:
      code = lib.valuesSet(handle, pointers[1], control[C.COUNT], control[C.FLAG]);
      break;
    default:
      code = 1;
  }
  control[C.RESULT] = code;
  Atomics.store(control, C.STATE, C.DONE);
  Atomics.notify(control, C.STATE);
}
