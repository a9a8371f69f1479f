'use strict';
// The olvadi-device config node: the one handle to a device, opened when the
// flow starts and closed when it stops or is redeployed, shared by the read,
// write and timestamp nodes that name it. Their calls run one at a time in the
// order they came: the olvadi package's Device runs them so, and withdraws
// those still waiting when the node's AbortSignal fires at the flow's stop.

const { setMaxListeners } = require('node:events');
const olvadi = require('olvadi');
const { failure } = require('./failure');

const DEFAULT_TIMEOUT_MS = 1000;
// The library's own upper bound; 0 (wait for ever) is refused here because a
// call that never ends would hold the handle past every redeploy.
const MAX_TIMEOUT_MS = olvadi.TIMEOUT_MS_MAX;
const ERR_BIND = 15;

// The device node of this process that holds each device, or on Windows each
// port. The library binds the device's port number locally: on Linux handles
// to different devices share the port, but a second handle to one device
// cannot open; on Windows the bind is exclusive, so no second handle on the
// port can. Knowing the holder lets the second node name it.
const PER_PORT = process.platform === 'win32';
const holders = new Map();

function heldKey(node) {
    return PER_PORT ? `${node.port}` : `${node.address}:${node.port}`;
}

function heldBy(node, other) {
    return PER_PORT
        ? `port ${node.port} is held by olvadi-device ${label(other)}: on Windows one device node per port`
        : `${node.address}:${node.port} is held by olvadi-device ${label(other)}: one device node per device`;
}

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
        // 'opening' ('waiting' first while the node it replaces still
        // closes), then 'open' or 'failed'; 'closed' once the flow stops.
        node.state = 'opening';
        node.failure = null;
        node.users = new Set();
        node.handle = null;

        // Aborted when the flow stops: every call of this node's users
        // carries its signal, so that the package withdraws the calls still
        // waiting for their turn (nothing of them is sent) and drops the
        // result of the one in the library, and all of them end at once with
        // the signal's reason. The handle's close then waits only for that
        // one call to end.
        node.controller = new AbortController();
        // One listener a call while it waits, and a silent device can have
        // many waiting: no limit, and no leak warning.
        setMaxListeners(0, node.controller.signal);
        const stopReason = failure(new Error('the device node is closing'));
        stopReason.dropped = true;
        node.dropped = 0;
        node.calls = new Set();

        const key = heldKey(node);
        const other = holders.get(key);
        // A redeploy stops the old flows before it starts the new ones, so an
        // old device node that is still closing is the one this node
        // replaces: it has outlasted Node-RED's close timeout (a call in
        // flight to a silent device, say), and its handle still holds the
        // device. This node opens once that handle is gone, and takes over
        // as the holder now, so that a node deployed after it waits in turn.
        const replacing = other !== undefined && other.closing;
        if (other === undefined || replacing)
            holders.set(key, node);
        // Settles once this node's handle is gone, or it never had one, and
        // the handles of the nodes it replaced are gone too. Until then it
        // stays the holder, also when it closed before it opened.
        let resolveReleased;
        node.released = new Promise((resolve) => { resolveReleased = resolve; });
        const release = () => {
            if (holders.get(key) === node)
                holders.delete(key);
            resolveReleased();
        };

        // A node that finds the device held by a node that is not closing
        // (two device nodes for one device) opens once the holder's open has
        // settled, so that which one gets the device never depends on a race.
        let before = Promise.resolve();
        if (replacing) {
            before = other.released;
            node.state = 'waiting';
        } else if (other !== undefined) {
            before = other.opened.catch(() => {});
        }
        node.started = false;
        // The handle, or the failure to open that every call rejects with.
        node.opened = before.then(() => {
            if (node.closing)
                throw stopReason;
            node.started = true;
            if (node.state === 'waiting')
                node.setState('opening');
            if (!Number.isInteger(node.timeout) || node.timeout < 1 || node.timeout > MAX_TIMEOUT_MS)
                throw new RangeError(`timeout ${config.timeout} is not a number of milliseconds from 1 to ${MAX_TIMEOUT_MS}`);
            return olvadi.open(node.address, node.port, { timeoutMs: node.timeout });
        }).then(
            (handle) => {
                node.handle = handle;
                node.setState('open');
                return handle;
            },
            (err) => {
                if (err === stopReason)
                    throw err;
                let f = failure(err);
                if (other && !replacing && f.code === ERR_BIND && other.state === 'open') {
                    f = failure(err, heldBy(node, other));
                }
                node.error(`cannot open ${node.address}:${node.port}: ${f.message}`);
                node.failure = f;
                node.setState('failed');
                throw f;
            });
        node.opened.catch(() => {});
        // What a call waits for before it is handed to the package: the open,
        // or the flow's stop, whichever comes first.
        const stopped = new Promise((resolve, reject) => {
            node.controller.signal.addEventListener('abort', () => reject(stopReason), { once: true });
        });
        stopped.catch(() => {});
        node.ready = Promise.race([node.opened, stopped]);
        node.ready.catch(() => {});

        // Behind a silent device the calls dropped at the stop can be many (a
        // poll every second, each waiting out its timeout): they end without
        // an error each, and one warning says how many there were.
        const warnDropped = () => {
            if (node.dropped > 0) {
                node.warn(`${node.address}:${node.port}: ${node.dropped === 1 ? '1 call was' : `${node.dropped} calls were`} ` +
                    'dropped, as the flow stopped');
            }
        };
        const settled = () => Promise.allSettled([...node.calls]);
        node.on('close', function (removed, done) {
            node.closing = true;
            node.controller.abort(stopReason);
            if (!node.started) {
                // Still waiting for the node it replaces: nothing of its own
                // to close, and the flow's stop need not wait for that node a
                // second time. A node that replaces this one waits for the
                // same handle.
                node.setState('closed');
                settled().then(warnDropped);
                node.opened.catch(() => {}).then(release);
                done();
                return;
            }
            node.opened
                .then((handle) => handle.close(), () => {})
                .catch((err) => node.warn(`closing ${node.address}:${node.port}: ${failure(err).message}`))
                .then(settled)
                .then(() => {
                    warnDropped();
                    node.handle = null;
                    node.setState('closed');
                    release();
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

    // Runs fn(handle, signal) once the device is open, in the order of the
    // calls of run; fn hands signal to its call of the package. Rejects with
    // the open's failure when the device could not be opened, and with an
    // error marked .dropped when the flow stopped before the call had its
    // result (withdrawn unsent, or its result dropped).
    //
    // No thread is handed anything here: each message's exchange is a
    // closure over that message, whose result is the promise of its own call
    // of the olvadi package (which hands it across threads itself). So "this
    // result is mine" is the promise returned here, settled once by that
    // call; a message's payload is set from nothing else.
    OlvadiDeviceNode.prototype.run = function (fn) {
        const node = this;
        const { signal } = node.controller;
        const call = node.ready.then((handle) => fn(handle, signal)).catch((err) => {
            if (signal.aborted && err === signal.reason) {
                ++node.dropped;
                throw signal.reason;
            }
            throw err;
        });
        node.calls.add(call);
        const forget = () => node.calls.delete(call);
        call.then(forget, forget);
        return call;
    };

    RED.nodes.registerType('olvadi-device', OlvadiDeviceNode);
};
