// Calls that the package's types refuse; tsc must report each line marked.
import * as olvadi from 'olvadi';

export async function wrong(): Promise<void> {
  const device = await olvadi.open('127.0.0.2', '5020'); // WRONG: port as a string
  await device.read([[0x10]]); // WRONG: an item without its length
  await device.write([[0x10, 2, '12']]); // WRONG: a string value
  await device.write([[0x12, 1, 42]], { ack: 'no' }); // WRONG: ack not a boolean
  const stamp: number = await device.timestamp(); // WRONG: a timestamp is not a number
  await device.read([[0x10, 2]], { signal: true }); // WRONG: a signal that is not an AbortSignal
  await device.reed([[0x10, 2]]); // WRONG: no such method
  void stamp;
}
