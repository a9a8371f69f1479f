// The example in TypeScript: what the package's types allow.
import * as olvadi from 'olvadi';

export async function poll(address: string, port: number): Promise<number> {
  const { major, minor }: { major: number; minor: number } = olvadi.version();
  const device: olvadi.Device = await olvadi.open(address, port, { timeoutMs: 500 });
  try {
    const stamp: olvadi.Timestamp = await device.timestamp();
    const [speed, block]: olvadi.Value[] = await device.read([[0x10, 2], [0x20, 8]]);
    await device.write([[0x10, 2, 0x1234], [0x11, 4, 123456n], [0x20, 8, Buffer.alloc(8)]]);
    await device.write([[0x12, 1, 42]], { ack: false });
    const signal: AbortSignal = AbortSignal.timeout(2000);
    await device.read([[0x10, 2]], { signal });
    await device.write([[0x12, 1, 43]], { ack: true, signal });
    await device.timestamp({ signal });
    if (typeof speed !== 'number' || !Buffer.isBuffer(block)) throw new Error('unexpected values');
    return major * 100 + minor + stamp.first + speed + block.length;
  } catch (error) {
    if (error instanceof olvadi.TimeoutError) return -error.code;
    if (error instanceof olvadi.OlvadiError) throw new Error(`${error.text} (${error.code})`);
    throw error;
  } finally {
    await device.close();
  }
}
