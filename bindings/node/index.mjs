// The ES module entry: the same objects as require('olvadi').
import olvadi from './index.js';

export const { version, open, resultText, OlvadiError, TimeoutError, TIMEOUT_MS_MAX, ITEMS_MAX } = olvadi;
export default olvadi;
