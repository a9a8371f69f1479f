'use strict';
// olvadi-write: writes msg.payload, [id, length, value] triples or, with
// items configured, the values in that order; the message goes on once the
// device has acknowledged (or, with ack off, once the request is sent).

const { parseItems, writeItems } = require('./items');
const { serve } = require('./user');
const { failure } = require('./failure');

module.exports = function (RED) {
    function OlvadiWriteNode(config) {
        RED.nodes.createNode(this, config);
        const node = this;
        const ack = config.ack !== false && config.ack !== 'false';
        let items = null;
        let itemsError = null;
        try {
            items = parseItems(config.items || '');
            if (items.length === 0)
                items = null;
        } catch (err) {
            itemsError = err;
            // Shown in red from the start, and the error of every message.
            node.configError = err;
            node.error(`items: ${err.message}`);
        }
        serve(RED, node, config, (msg) => {
            if (itemsError)
                throw itemsError;
            const list = writeItems(msg.payload, items);
            return (handle, signal) => handle.write(list, { ack, signal }).then(() =>
                `wrote ${list.length === 1 ? '1 value' : `${list.length} values`}`, (err) => {
                // The package's words for a bad list, said of msg.payload;
                // the flow's stop as it came.
                throw err.code > 1 || err === signal.reason ? err : failure(err, null, 'msg.payload');
            });
        });
    }
    RED.nodes.registerType('olvadi-write', OlvadiWriteNode);
};
