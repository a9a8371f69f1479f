'use strict';
// What the read, write and timestamp nodes share: finding their olvadi-device
// node, showing its state, and one exchange per message with its status,
// done() and done(err).

const { failure } = require('./failure');

function showDeviceState(node, device) {
    if (node.configError)
        node.status({ fill: 'red', shape: 'ring', text: node.configError.message });
    else if (device.state === 'open')
        node.status({ fill: 'green', shape: 'dot', text: 'open' });
    else if (device.state === 'failed')
        node.status({ fill: 'red', shape: 'ring', text: device.failure.message });
    else if (device.state === 'waiting')
        node.status({ fill: 'grey', shape: 'ring', text: 'waiting for the old device node to close' });
    else
        node.status({ fill: 'grey', shape: 'ring', text: device.state === 'opening' ? 'opening' : 'not open' });
}

// prepare(msg) checks the message and gives the exchange, (handle, signal) =>
// promise of the status text, which hands signal to its call of the package;
// it throws when the message is wrong, before anything is sent. The message
// goes on once the exchange is done.
function serve(RED, node, config, prepare) {
    node.device = RED.nodes.getNode(config.device);
    node.showDeviceState = (device) => showDeviceState(node, device);
    if (node.device)
        node.device.register(node);
    else
        node.status({ fill: 'grey', shape: 'ring', text: 'no olvadi-device' });

    node.on('input', (msg, send, done) => {
        const fail = (err) => {
            const f = failure(err);
            if (f.code !== undefined)
                msg.code = f.code;
            node.status({ fill: 'red', shape: 'ring', text: f.message });
            done(f);
        };
        if (!node.device)
            return fail(new Error('no olvadi-device node is set'));
        let exchange;
        try {
            exchange = prepare(msg);
        } catch (err) {
            return fail(err);
        }
        node.device.run(exchange).then((text) => {
            node.status({ fill: 'green', shape: 'dot', text });
            send(msg);
            done();
        }, (err) => {
            // Dropped because the flow stopped: the device node counts it
            // in its one warning, and the message ends here.
            if (err.dropped)
                return done();
            fail(err);
        });
    });
    node.on('close', () => {
        if (node.device)
            node.device.deregister(node);
    });
}

module.exports = { serve };
