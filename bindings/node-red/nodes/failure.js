'use strict';
// One form for every failure a node reports: the library's sentence and code
// ("no reply from the device within the timeout (code 16)") with the code on
// .code, or the message of an argument error, which has no code.

function failure(err, context) {
    const code = Number.isInteger(err.code) ? err.code : undefined;
    const text = code !== undefined && typeof err.text === 'string' ? `${err.text} (code ${code})` : err.message;
    const f = new Error(context ? `${text}: ${context}` : text);
    f.name = err.name;
    f.code = code;
    f.cause = err;
    return f;
}

module.exports = { failure };
