'use strict';
// Finding the olvadi C library and the package's native part (olvadi.node,
// see src/), which loads the library and makes its calls.
const path = require('node:path');
const fs = require('node:fs');

// The libraries this package carries, by process.platform-process.arch; the
// native part lies beside each.
const BUNDLED = Object.freeze({
  'linux-x64': 'libolvadi.so.2',
  'win32-x64': 'olvadi.dll',
});
const NATIVE_DIR = path.join(__dirname, '..', 'native');
const ADDON = 'olvadi.node';

// The file to load: OLVADI_LIBRARY when set, else the bundled library of this
// platform; an Error naming the platform and the variable when there is none.
function libraryPath(env = process.env, platform = `${process.platform}-${process.arch}`) {
  const configured = env.OLVADI_LIBRARY;
  if (configured) return configured;
  const file = BUNDLED[platform];
  const bundled = file && path.join(NATIVE_DIR, platform, file);
  if (!bundled || !fs.existsSync(bundled)) {
    const carried = Object.keys(BUNDLED).join(' and ');
    throw new Error(
      `olvadi: no bundled olvadi library for ${platform}` +
        (bundled ? ` (${bundled} is missing)` : ` (this package carries one for ${carried})`) +
        '; set OLVADI_LIBRARY to the path of the olvadi library (libolvadi.so.2, olvadi.dll)');
  }
  return bundled;
}

// The native part of this platform, or an Error naming the platform.
function addonPath(platform = `${process.platform}-${process.arch}`) {
  const file = path.join(NATIVE_DIR, platform, ADDON);
  if (!BUNDLED[platform] || !fs.existsSync(file)) {
    throw new Error(`olvadi: no native part for ${platform} (${file} is missing; ` +
      `this package carries one for ${Object.keys(BUNDLED).join(' and ')})`);
  }
  return file;
}

let loaded = null;

// The native part with the library loaded into it, on first use.
function library() {
  if (loaded !== null) return loaded;
  const file = libraryPath();
  const native = require(addonPath());
  const why = native.load(file);
  if (typeof why === 'string') {
    const from = process.env.OLVADI_LIBRARY ? ' (from OLVADI_LIBRARY)' : '';
    if (why.startsWith('it has no function')) throw new Error(`olvadi: ${file}${from} is not the olvadi library: ${why}`);
    throw new Error(`olvadi: cannot load the olvadi library ${file}${from}: ${why}`);
  }
  loaded = native;
  return loaded;
}

module.exports = { BUNDLED, NATIVE_DIR, libraryPath, addonPath, library };
