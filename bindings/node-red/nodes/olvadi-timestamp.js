'use strict';
// olvadi-timestamp: reads the device's timestamp into msg.payload as
// { first, second }, its two words in reply order.

const { serve } = require('./user');

module.exports = function (RED) {
    function OlvadiTimestampNode(config) {
        RED.nodes.createNode(this, config);
        serve(RED, this, config, (msg) => (handle, signal) => handle.timestamp({ signal }).then(({ first, second }) => {
            msg.payload = { first, second };
            return `timestamp ${first} ${second}`;
        }));
    }
    RED.nodes.registerType('olvadi-timestamp', OlvadiTimestampNode);
};
