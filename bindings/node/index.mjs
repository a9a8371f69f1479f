// The ES module entry: the same objects as require('olvadi').
import olvadi from './index.js';

export const { version, open, OlvadiError, TimeoutError } = olvadi;
export default olvadi;
