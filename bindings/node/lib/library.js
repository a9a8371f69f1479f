'use strict';
// Finding the olvadi C library and declaring its six functions for koffi.
// Used on the main thread and in every thread of the pool (lib/runner.js).
const path = require('node:path');
const fs = require('node:fs');

// The libraries this package carries, by process.platform-process.arch.
const BUNDLED = Object.freeze({
  'linux-x64': 'libolvadi.so.2',
  'win32-x64': 'olvadi.dll',
});
const NATIVE_DIR = path.join(__dirname, '..', 'native');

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

// The six functions, as include/olvadi.h declares them. Handles and records
// travel as pointers (koffi gives and takes them as bigint).
function declare(file) {
  const koffi = require('koffi'); // here, so that a platform without it still gets the error above
  let lib;
  try {
    lib = koffi.load(file);
  } catch (error) {
    const from = process.env.OLVADI_LIBRARY ? ' (from OLVADI_LIBRARY)' : '';
    throw new Error(`olvadi: cannot load the olvadi library ${file}${from}: ${error.message}`);
  }
  try {
    return {
      file,
      koffi,
      create: lib.func('int32_t olvadi_create(_Out_ void **out, const char *target, uint16_t port, uint32_t timeout_ms)'),
      destroy: lib.func('int32_t olvadi_destroy(void *handle)'),
      versionGet: lib.func('int32_t olvadi_version_get(_Out_ uint32_t *out)'),
      timestampGet: lib.func('int32_t olvadi_timestamp_get(void *handle, void *first, void *second)'),
      valuesGet: lib.func('int32_t olvadi_values_get(void *handle, void *items, uint16_t count)'),
      valuesSet: lib.func('int32_t olvadi_values_set(void *handle, void *items, uint16_t count, uint8_t wait_for_reply)'),
    };
  } catch (error) {
    throw new Error(`olvadi: ${file} is not the olvadi library: ${error.message}`);
  }
}

let loaded = null;

// The library of this process, loaded on first use.
function library() {
  if (loaded === null) loaded = declare(libraryPath());
  return loaded;
}

module.exports = { BUNDLED, NATIVE_DIR, libraryPath, declare, library };
