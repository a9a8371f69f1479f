'use strict';
// The olvadi-device config node: the one handle to a device, opened when the
// flow starts and closed when it stops or is redeployed, shared by the read,
// write and timestamp nodes that name it. Their calls run one at a time in the
// order they came, as one handle allows.

const olvadi = require('olvadi');
const { failure } = require('./failure');

const DEFAULT_TIMEOUT_MS = 1000;
// The library's own upper bound; 0 (wait for ever) is refused here because a
// call that never ends would hold the handle past every redeploy.
const MAX_TIMEOUT_MS = 4294967;
const ERR_BIND = 15;

// The device node of this process that holds each port. The library binds the
// device's port number locally, so a second handle on a port already held
// cannot open; knowing the holder lets the second node name it.
const holders = new Map();

function label(node) {
    return node.name ? `"${node.name}"` : `${node.address}:${node.port}`;
}

function setting(value, fallback) {
    return value === undefined || value === null || value === '' ? fallback : Number(value);
}

module.exports = function (RED) {
    function OlvadiDeviceNode(config) {
        RED.nodes.createNode(this, config);
        const node = this;
        node.name = config.name;
        node.address = config.address;
        node.port = setting(config.port, NaN);
        node.timeout = setting(config.timeout, DEFAULT_TIMEOUT_MS);
        // 'opening', then 'open' or 'failed'; 'closed' once the flow stops.
        node.state = 'opening';
        node.failure = null;
        node.users = new Set();

        const other = holders.get(node.port);
        if (!other)
            holders.set(node.port, node);

        // A node that finds the port held opens once the holder's open has
        // settled, so that which one gets the port never depends on a race.
        const before = other ? other.opened.catch(() => {}) : Promise.resolve();
        const opened = before.then(() => {
            if (!Number.isInteger(node.timeout) || node.timeout < 1 || node.timeout > MAX_TIMEOUT_MS)
                throw new RangeError(`timeout ${config.timeout} is not a number of milliseconds from 1 to ${MAX_TIMEOUT_MS}`);
            return olvadi.open(node.address, node.port, { timeoutMs: node.timeout });
        });
        node.opened = opened;
        node.handle = null;
        // Every call waits for the one before it; the first waits for the open.
        node.queue = opened.then(
            (handle) => {
                node.handle = handle;
                node.setState('open');
            },
            (err) => {
                let f = failure(err);
                if (other && f.code === ERR_BIND && other.state === 'open') {
                    f = failure(err, `port ${node.port} is held by olvadi-device ${label(other)}: one device node per port`);
                }
                node.error(`cannot open ${node.address}:${node.port}: ${f.message}`);
                node.failure = f;
                node.setState('failed');
            });

        node.on('close', function (removed, done) {
            node.closing = true;
            node.queue
                .then(() => node.handle && node.handle.close())
                .catch((err) => node.warn(`closing ${node.address}:${node.port}: ${failure(err).message}`))
                .then(() => {
                    node.handle = null;
                    if (holders.get(node.port) === node)
                        holders.delete(node.port);
                    node.setState('closed');
                    done();
                });
        });
    }

    OlvadiDeviceNode.prototype.setState = function (state) {
        this.state = state;
        for (const user of this.users)
            user.showDeviceState(this);
    };

    OlvadiDeviceNode.prototype.register = function (user) {
        this.users.add(user);
        user.showDeviceState(this);
    };

    OlvadiDeviceNode.prototype.deregister = function (user) {
        this.users.delete(user);
    };

    // Runs fn(handle) after every call made before it; rejects with the open's
    // failure when the device could not be opened.
    //
    // No thread is handed anything here: the queue is a chain of promises on
    // the event loop's thread, and each message's exchange is a closure over
    // that message, whose result is the promise of its own call of the
    // olvadi package (which hands it across threads itself, in its pool). So
    // "this result is mine" is the promise returned here, settled once by
    // that call; a message's payload is set from nothing else.
    OlvadiDeviceNode.prototype.run = function (fn) {
        const node = this;
        const call = node.queue.then(() => {
            if (node.failure)
                throw node.failure;
            if (node.closing || !node.handle)
                throw failure(new Error('the device node is closing'));
            return fn(node.handle);
        });
        node.queue = call.then(() => {}, () => {});
        return call;
    };

    RED.nodes.registerType('olvadi-device', OlvadiDeviceNode);
};
