'use strict';
// The thread limit of the native pool (src/pool.h): the threads on which the
// library's blocking calls wait, one per open device that has a call to make,
// up to OLVADI_THREADS; beyond that, calls wait for a free thread.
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

module.exports = { threadLimit, THREAD_LIMIT_DEFAULT, THREAD_LIMIT_MAX };
