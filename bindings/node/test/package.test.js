'use strict';
// The package as a user gets it: the .tgz that scripts/dist-node makes
// (OLVADI_NODE_TGZ names it), installed with npm into an empty project, runs
// the guide's example with no OLVADI_LIBRARY, and its types check a typed
// example and refuse wrong calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { Sim, PACKAGE } = require('./helpers');

const run = promisify(execFile);
const TGZ = process.env.OLVADI_NODE_TGZ;
const skip = TGZ ? false : 'OLVADI_NODE_TGZ does not name the package (scripts/test-node makes it)';
const TSC = path.join(PACKAGE, 'node_modules', 'typescript', 'bin', 'tsc');

let project;
test.before(async () => {
  if (skip) return;
  project = fs.mkdtempSync(path.join(os.tmpdir(), 'olvadi-node-'));
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'empty', private: true }));
  await run('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error', path.resolve(TGZ)], { cwd: project });
});
test.after(() => { if (project) fs.rmSync(project, { recursive: true, force: true }); });

// The environment of a user's process: no OLVADI_LIBRARY.
function userEnv() {
  const env = { ...process.env };
  delete env.OLVADI_LIBRARY;
  return env;
}

test('installed from the .tgz, the example runs with the bundled library', { skip }, async (t) => {
  const installed = path.join(project, 'node_modules', 'olvadi');
  const native = fs.readdirSync(path.join(installed, 'native')).sort();
  assert.deepEqual(native, ['linux-x64', 'win32-x64']);
  for (const name of ['read_write.js', 'read_write.mjs']) {
    fs.copyFileSync(path.join(PACKAGE, 'examples', name), path.join(project, name));
  }
  const sim = await Sim.start();
  t.after(() => sim.stop());
  const { stdout } = await run(process.execPath, ['read_write.js', sim.address, String(sim.port)],
    { cwd: project, env: userEnv() });
  for (const line of [`$ node read_write.js ${sim.address} ${sim.port}`, ...stdout.trimEnd().split('\n')]) t.diagnostic(line);
  assert.match(stdout, /^library \{ major: 2, minor: 1 \}\ntimestamp \d+ \d+\nread 1234 123456 <Buffer 01 23 45 67 89 ab cd ef>\n/);
  assert.match(stdout, /\nread again \[ 4660, <Buffer 00 11 22 33 44 55 66 77> \]\n$/);
  const esm = await run(process.execPath, ['read_write.mjs', sim.address, String(sim.port)], { cwd: project, env: userEnv() });
  assert.match(esm.stdout, /^read 4660 123456 <Buffer 00 11 22 33 44 55 66 77> \{ major: 2, minor: 1 \}\n$/);
  const where = await run(process.execPath, ['-e', "console.log(require('olvadi/package.json').version)"],
    { cwd: project, env: userEnv() });
  assert.equal(where.stdout, '2.1.0\n');
});

// The consumer's own tsconfig, with no typeRoots or types: Node's types
// must come from what `npm install` of the .tgz alone put in its
// node_modules (the package depends on @types/node), as for a user.
function tsconfig(file) {
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', target: 'es2022' },
    files: [file],
  }));
}

test('npm install of the .tgz alone brings the types its index.d.ts references', { skip }, () => {
  assert.ok(fs.existsSync(path.join(project, 'node_modules', '@types', 'node', 'package.json')),
    'no node_modules/@types/node in the consumer');
});

test('tsc --strict: the typed example passes, wrong calls do not', { skip }, async (t) => {
  fs.copyFileSync(path.join(PACKAGE, 'examples', 'typed.ts'), path.join(project, 'typed.ts'));
  tsconfig('typed.ts');
  await run(process.execPath, [TSC, '--strict', '--noEmit', '-p', project], { cwd: project });

  const wrong = fs.readFileSync(path.join(__dirname, 'typecheck', 'wrong.ts'), 'utf8');
  fs.writeFileSync(path.join(project, 'wrong.ts'), wrong);
  tsconfig('wrong.ts');
  const failed = await run(process.execPath, [TSC, '--strict', '--noEmit', '-p', project], { cwd: project }).then(
    () => assert.fail('tsc passed the wrong calls'), (e) => e);
  const reported = new Set([...failed.stdout.matchAll(/^wrong\.ts\((\d+),\d+\): error TS\d+/gm)].map((m) => Number(m[1])));
  const marked = wrong.split('\n').flatMap((line, i) => (line.includes('// WRONG') ? [i + 1] : []));
  assert.equal(marked.length, 7);
  assert.deepEqual([...reported].sort((a, b) => a - b), marked, failed.stdout);
  for (const line of failed.stdout.trimEnd().split('\n')) t.diagnostic(line);
});

test("the guide's example is the file that the test above runs", () => {
  const guide = fs.readFileSync(path.join(PACKAGE, '..', '..', 'doc', 'node.md'), 'utf8');
  const example = fs.readFileSync(path.join(PACKAGE, 'examples', 'read_write.js'), 'utf8');
  assert.ok(guide.includes('```js\n' + example + '```\n'), 'doc/node.md shows examples/read_write.js as it is');
});
