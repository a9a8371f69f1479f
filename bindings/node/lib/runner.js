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

// A call is the generation in CALL_GEN once STATE says CALL, and it is made
// once: a wake-up, or a CALL still in the block after this thread answered
// it, is not a new call. The result goes back stamped with that generation,
// stored before DONE, so that the main thread can tell it from any other
// (pool.js, Thread.call).
let made = 0; // the generation of the last call made; the first call is 1
const called = (state = Atomics.load(control, C.STATE)) => state === C.CALL && Atomics.load(control, C.CALL_GEN) !== made;

for (;;) {
  if (!called() && SPIN_MS > 0) {
    const until = performance.now() + SPIN_MS;
    let ready = false;
    do {
      for (let i = 0; i < 64 && !(ready = called()); i++);
    } while (!ready && performance.now() < until);
  }
  for (;;) {
    // Waits on the value judged, so that a CALL stored after the load is not
    // missed: the wait then returns at once.
    const state = Atomics.load(control, C.STATE);
    if (called(state)) break;
    Atomics.wait(control, C.STATE, state);
  }
  const generation = Atomics.load(control, C.CALL_GEN);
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
  made = generation;
  control[C.RESULT] = code;
  Atomics.store(control, C.RESULT_GEN, generation);
  // The main thread may see DONE before this notify, take the result and
  // hand this thread the next call; the notify may then wake that next
  // call's wait, which is why a wake-up there proves nothing by itself.
  Atomics.store(control, C.STATE, C.DONE);
  Atomics.notify(control, C.STATE);
}
