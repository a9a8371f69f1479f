// Reads and writes a few values on one device, and its timestamp.
//   node read_write.js [ADDRESS [PORT]]     (default 127.0.0.2 5020)
const olvadi = require('olvadi');

async function main(address = '127.0.0.2', port = '5020') {
  console.log('library', olvadi.version());
  const device = await olvadi.open(address, Number(port), { timeoutMs: 500 });
  try {
    const { first, second } = await device.timestamp();
    console.log('timestamp', first, second);
    const [speed, total, block] = await device.read([[0x10, 2], [0x11, 4], [0x20, 8]]);
    console.log('read', speed, total, block);
    await device.write([[0x10, 2, 0x1234], [0x20, 8, Buffer.from('0011223344556677', 'hex')]]);
    await device.write([[0x12, 1, 42]], { ack: false });
    console.log('read again', await device.read([[0x10, 2], [0x20, 8]]));
  } catch (error) {
    if (error instanceof olvadi.TimeoutError) console.error(`no answer from ${address}:${port}`);
    throw error;
  } finally {
    await device.close();
  }
}

main(...process.argv.slice(2)).catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
