'use strict';
// The native pool's hand-over under ThreadSanitizer: src/pool_stress.cpp,
// built with -fsanitize=thread by scripts/test-node (OLVADI_POOL_STRESS names
// the program), at 24 devices on 8 threads and at 16 on 2, silent devices
// among them, each result checked against its own device. A race that TSan
// sees, or a wrong result, fails the run.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const run = promisify(execFile);
const PROGRAM = process.env.OLVADI_POOL_STRESS;
const skip = PROGRAM ? false : 'OLVADI_POOL_STRESS does not name the TSan build of src/pool_stress.cpp (scripts/test-node makes it)';

for (const [devices, threads] of [[24, 8], [16, 2]]) {
  test(`the pool under TSan: ${devices} devices on ${threads} threads`, { skip, timeout: 60000 }, async (t) => {
    const { stdout, stderr } = await run(PROGRAM, [String(devices), String(threads), '200'], {
      env: { ...process.env, TSAN_OPTIONS: 'halt_on_error=1 exitcode=66' },
    }).catch((error) => assert.fail(`${error.message}\n${error.stdout}${error.stderr}`));
    t.diagnostic(stdout.trim());
    assert.equal(stderr, '', 'ThreadSanitizer said nothing');
    assert.match(stdout, / 0 wrong, 0 overlapping, .* 0 devices counted at the end$/m);
  });
}
