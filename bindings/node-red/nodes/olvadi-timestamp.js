'use strict';
// olvadi-timestamp: reads the device's timestamp into msg.payload as
// { seconds, microseconds }.

const { serve } = require('./user');

module.exports = function (RED) {
    function OlvadiTimestampNode(config) {
        RED.nodes.createNode(this, config);
        serve(RED, this, config, (msg) => (handle) => handle.timestamp().then(({ seconds, microseconds }) => {
            msg.payload = { seconds, microseconds };
            return `${seconds}.${String(microseconds).padStart(6, '0')} s`;
        }));
    }
    RED.nodes.registerType('olvadi-timestamp', OlvadiTimestampNode);
};
