'use strict';
// Copies of the header's OLVADI_TIMEOUT_MS_MAX and OLVADI_ITEMS_MAX: macros,
// not exports, so not readable at run time. A test compares them with
// include/olvadi.h.
module.exports = Object.freeze({
  TIMEOUT_MS_MAX: 4294967, // the longest reply timeout, in milliseconds
  ITEMS_MAX: 65535, // the most items in one read or write
});
