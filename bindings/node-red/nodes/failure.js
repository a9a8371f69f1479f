'use strict';
// One form for every failure a node reports: the library's sentence and code
// ("no reply from the device within the timeout (code 16)") with the code on
// .code, or the message of an argument error (code 1 when the package or the
// library found it, none when this package did), which names what is wrong.

const BIND = 15;

function failure(err, context, prefix) {
    const code = Number.isInteger(err.code) ? err.code : undefined;
    let text = code !== undefined && code !== 1 && typeof err.text === 'string' ? `${err.text} (code ${code})` : err.message;
    // A port that could not be bound: the package's words say which, and what to try.
    const detail = `${err.text} (${code}): `;
    if (code === BIND && !context && err.message.startsWith(detail))
        text += `: ${err.message.slice(detail.length)}`;
    const said = prefix ? `${prefix}: ${text}` : text;
    const f = new Error(context ? `${said}: ${context}` : said);
    f.name = err.name;
    f.code = code;
    f.cause = err;
    return f;
}

module.exports = { failure };
