// The same as read_write.js, as an ES module.
//   node read_write.mjs [ADDRESS [PORT]]     (default 127.0.0.2 5020)
import * as olvadi from 'olvadi';

const [address = '127.0.0.2', port = '5020'] = process.argv.slice(2);
const device = await olvadi.open(address, Number(port), { timeoutMs: 500 });
try {
  const [speed, total, block] = await device.read([[0x10, 2], [0x11, 4], [0x20, 8]]);
  console.log('read', speed, total, block, olvadi.version());
} finally {
  await device.close();
}
