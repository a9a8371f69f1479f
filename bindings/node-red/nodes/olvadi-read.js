'use strict';
// olvadi-read: reads the configured items (or msg.items) and sends the
// message on with msg.payload the values in item order.

const { parseItems } = require('./items');
const { failure } = require('./failure');
const { serve } = require('./user');

module.exports = function (RED) {
    function OlvadiReadNode(config) {
        RED.nodes.createNode(this, config);
        const node = this;
        let items = null;
        let itemsError = null;
        try {
            items = parseItems(config.items || '');
        } catch (err) {
            itemsError = err;
            // Shown in red from the start, and the error of every message.
            node.configError = err;
            node.error(`items: ${err.message}`);
        }
        serve(RED, node, config, (msg) => {
            let list;
            const given = msg.items !== undefined;
            if (given)
                list = msg.items;
            else if (itemsError)
                throw itemsError;
            else if (items.length === 0)
                throw new TypeError('no items to read: set items, or msg.items to an array of [id, length]');
            else
                list = items;
            return (handle, signal) => handle.read(list, { signal }).then((values) => {
                msg.payload = values;
                return `read ${list.length === 1 ? '1 value' : `${list.length} values`}`;
            }, (err) => {
                if (err === signal.reason)
                    throw err;
                // The package's words for a bad list, said of msg.items.
                throw given && !(err.code > 1) ? failure(err, null, 'msg.items') : err;
            });
        });
    }
    RED.nodes.registerType('olvadi-read', OlvadiReadNode);
};
