'use strict';
// The threads on which the library's blocking calls wait.
//
// The library waits for a reply inside its call, for up to the device's
// timeout. Made on the main thread, that wait would stop the event loop; made
// as koffi's async calls, it would hold one of libuv's threads (4 unless
// UV_THREADPOOL_SIZE says otherwise, shared with fs, dns and crypto), so that
// four silent devices would stall every other device and every file access of
// the process. So the package keeps threads of its own (worker_threads), each
// making one call at a time: as many as there are open devices, up to
// THREAD_LIMIT, created as devices open and retired as they close. A call
// hands its operands to an idle thread through a shared block and waits for
// the result (see WATCH_MS) with Atomics.waitAsync, which leaves the event
// loop free.
// Beyond THREAD_LIMIT concurrent calls, calls wait for a free thread.
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const C = require('./control');

const RUNNER = path.join(__dirname, 'runner.js');
// For its first WATCH_MS a call is watched from the event loop, one check per
// turn of the loop (setImmediate), so the loop keeps running timers and I/O
// in between but does not go to sleep; only then does the call wait with
// Atomics.waitAsync. A reply within that time (a device nearby) is then taken
// without waking the main thread from sleep, which costs more than such an
// exchange (about 50 us on the machine measured). The price is that much CPU
// time, so each device watches only while it pays: after MISSES_MAX calls in
// a row that outlast the watch (a device farther away, or one on this
// machine that needs the core the watching takes), the device stops, and
// tries once more every PROBE_EVERY calls. Not at all when the process has
// only one core, where the watching would take the core from the thread
// making the call.
const WATCH_MS = os.availableParallelism() > 1 ? 0.2 : 0;
const MISSES_MAX = 3;
const PROBE_EVERY = 64;

// Whether a device's calls are watched (see WATCH_MS); one per device.
class Watch {
  constructor() {
    this.on = WATCH_MS > 0;
    this.misses = 0;
    this.skipped = 0;
  }

  // Whether to watch this call.
  next() {
    if (this.on || WATCH_MS === 0) return this.on;
    if (++this.skipped < PROBE_EVERY) return false;
    this.on = true; // one more try: a single miss ends it
    this.misses = MISSES_MAX - 1;
    return true;
  }

  result(hit) {
    if (hit) {
      this.misses = 0;
    } else if (++this.misses >= MISSES_MAX) {
      this.on = false;
      this.skipped = 0;
    }
  }
}

const THREAD_LIMIT_DEFAULT = 64;
const THREAD_LIMIT_MAX = 1024;

function threadLimit(env = process.env) {
  const text = env.OLVADI_THREADS;
  if (text === undefined || text === '') return THREAD_LIMIT_DEFAULT;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1 || n > THREAD_LIMIT_MAX) {
    throw new RangeError(`OLVADI_THREADS ${JSON.stringify(text)} is not a whole number from 1 to ${THREAD_LIMIT_MAX}`);
  }
  return n;
}

class Thread {
  constructor(pool, file) {
    const shared = new SharedArrayBuffer(C.SIZE);
    this.control = new Int32Array(shared, 0, C.POINTERS / 4);
    this.words = new Uint32Array(shared, 0, C.POINTERS / 4);
    this.pointers = new BigUint64Array(shared, C.POINTERS, 2);
    this.busy = false;
    this.generation = 0; // of the last call handed to this thread
    this.started = false;
    this.ended = false;
    this.worker = new Worker(RUNNER, { workerData: { file, control: shared }, stdout: false, stderr: false });
    this.worker.unref();
    this.ready = new Promise((resolve, reject) => {
      this.worker.once('message', resolve);
      this.worker.once('error', reject);
      this.worker.once('exit', (code) => reject(new Error(`olvadi: a thread of the pool ended at start (exit code ${code})`)));
    });
    this.ready.then(() => { this.started = true; }, () => {});
    this.worker.on('error', () => {}); // reported through ready, or to the call below
    this.worker.once('exit', () => {
      this.ended = true;
      pool.forget(this);
      // The thread is gone, so nothing else writes the block now. A call it
      // had not answered gets THREAD_ENDED as its result, stamped with that
      // call's generation, so that its waiter takes it as its own; a result
      // the thread did deliver before it ended stays.
      if (this.busy && !this.answered(this.generation)) {
        this.control[C.RESULT] = C.THREAD_ENDED;
        Atomics.store(this.control, C.RESULT_GEN, this.generation);
        Atomics.store(this.control, C.STATE, C.DONE);
        Atomics.notify(this.control, C.STATE);
      }
    });
  }

  // Whether the block holds the result of the call of this generation, given
  // the value just loaded from STATE: DONE with RESULT_GEN equal to the call's
  // generation is the one state that means "this result is mine".
  answered(generation, state = Atomics.load(this.control, C.STATE)) {
    return state === C.DONE && Atomics.load(this.control, C.RESULT_GEN) === generation;
  }

  // Makes one call on this thread; its result code.
  //
  // A wake-up of Atomics.waitAsync is not the end of the call. The thread
  // stores DONE and only then notifies, so the main thread may see DONE
  // first (in the watch below, or when waitAsync finds DONE already there),
  // take the result and hand the thread to the next call, whose wait the
  // previous call's notify then wakes while the thread is only starting it.
  // Taking that wake-up as the end used to return the previous call's code 0
  // with values not yet read (or read from another device, once a third call
  // overwrote the operands of the thread still busy), and released a busy
  // thread. So each call carries a generation, and the caller takes only a
  // result with its own generation and state DONE (answered()), waiting in a
  // loop on whatever state it last saw. A stale notify then only makes it
  // look again. The thread is released (by the caller, Pool.run) only after
  // that, so operands are never written while the thread still uses them.
  async call(op, handle, items, count, flag, watch) {
    if (this.ended) return C.THREAD_ENDED; // nothing would ever answer
    const control = this.control;
    const generation = (this.generation = (this.generation + 1) | 0);
    control[C.OP] = op;
    control[C.COUNT] = count;
    control[C.FLAG] = flag;
    control[C.CALL_GEN] = generation;
    this.pointers[0] = handle;
    this.pointers[1] = items;
    this.busy = true;
    this.worker.ref(); // a pending call keeps the process alive
    // The store publishes the operands above: the thread reads them only
    // after it has loaded CALL from STATE.
    Atomics.store(control, C.STATE, C.CALL);
    Atomics.notify(control, C.STATE);
    // The watch, too, looks for this call's own result (answered), never
    // merely for a state other than CALL.
    if (watch.next()) {
      const until = performance.now() + WATCH_MS;
      do await new Promise(setImmediate);
      while (!this.answered(generation) && performance.now() < until);
      watch.result(this.answered(generation));
    }
    for (;;) {
      // The wait is on the very value that was judged not to be the result:
      // if STATE changes after that load (the thread's DONE), waitAsync
      // returns at once ("not-equal"), and a notify after the wait began
      // wakes it, so no DONE is missed. Loading STATE again for the wait
      // would lose a DONE stored in between.
      const state = Atomics.load(control, C.STATE);
      if (this.answered(generation, state)) break;
      const wait = Atomics.waitAsync(control, C.STATE, state);
      if (wait.async) await wait.value;
    }
    this.busy = false;
    this.worker.unref();
    const code = control[C.RESULT];
    // The thread does not write the block again until the next CALL, so the
    // timestamp words stay for Pool.run to copy.
    Atomics.store(control, C.STATE, C.IDLE);
    return code;
  }
}

class Pool {
  constructor() {
    this.limit = null;
    this.threads = new Set();
    this.idle = [];
    this.waiting = []; // resolvers of calls that wait for a thread
    this.devices = 0;
  }

  // A thread ended. One that had started and that the pool did not retire
  // (it failed) is replaced, so that the calls waiting for a thread get one.
  forget(thread) {
    const retired = !this.threads.has(thread);
    this.threads.delete(thread);
    const at = this.idle.indexOf(thread);
    if (at >= 0) this.idle.splice(at, 1);
    if (!retired && thread.started && this.threads.size < Math.min(this.devices, this.limit)) {
      const replacement = this.spawn(this.file);
      replacement.ready.then(() => this.release(replacement), () => {});
    }
  }

  spawn(file) {
    this.file = file;
    const thread = new Thread(this, file);
    this.threads.add(thread);
    return thread;
  }

  // A device opened: one more thread, up to the limit, ready when this settles.
  async opened(file) {
    if (this.limit === null) this.limit = threadLimit();
    this.devices++;
    if (this.threads.size >= Math.min(this.devices, this.limit)) return;
    const thread = this.spawn(file);
    try {
      await thread.ready;
    } catch (error) {
      this.devices--;
      this.threads.delete(thread);
      thread.worker.terminate();
      throw error;
    }
    this.release(thread);
  }

  // A device closed: an idle thread beyond one per open device is retired.
  closed() {
    this.devices--;
    while (this.threads.size > Math.max(this.devices, 1) && this.idle.length > 0) {
      const thread = this.idle.pop();
      this.threads.delete(thread);
      thread.worker.terminate();
    }
  }

  release(thread) {
    if (thread.ended) return;
    const next = this.waiting.shift();
    if (next) {
      next(thread);
    } else if (this.threads.size > Math.max(this.devices, 1)) {
      this.threads.delete(thread); // its device closed during the call
      thread.worker.terminate();
    } else {
      this.idle.push(thread);
    }
  }

  acquire() {
    const thread = this.idle.pop();
    if (thread) return thread;
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // One call of the library on a thread of the pool: its result code, and
  // for a timestamp its two words in `words`. `watch` is the device's Watch.
  // The thread is released only after call() has taken this call's own
  // result, so the next call (release hands it over on the main thread,
  // through idle or waiting) never writes operands the thread still uses.
  async run(op, handle, items, count, flag, words, watch) {
    let thread = this.acquire();
    if (thread instanceof Promise) thread = await thread;
    try {
      const code = await thread.call(op, handle, items, count, flag, watch);
      if (code === C.THREAD_ENDED) throw new Error('olvadi: the thread making the call ended');
      if (words) {
        words[0] = thread.words[C.FIRST];
        words[1] = thread.words[C.SECOND];
      }
      return code;
    } finally {
      this.release(thread);
    }
  }
}

module.exports = { pool: new Pool(), Watch, threadLimit, THREAD_LIMIT_DEFAULT };
