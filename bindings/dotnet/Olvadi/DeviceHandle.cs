using System;
using System.Runtime.InteropServices;

namespace Olvadi
{
    // Owns one library handle. Its finalizer destroys a handle whose Device was
    // never disposed, and while a call is under way the handle cannot be
    // released under it: Dispose from another thread waits for the call.
    internal sealed class DeviceHandle : SafeHandle
    {
        public DeviceHandle()
            : base(IntPtr.Zero, true)
        {
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        internal void Adopt(IntPtr raw)
        {
            SetHandle(raw);
        }

        protected override bool ReleaseHandle()
        {
            // When closing the socket fails the library keeps the block and
            // frees it on the next destroy; there is no later chance here.
            if (NativeMethods.olvadi_destroy(handle) == 0)
                return true;
            return NativeMethods.olvadi_destroy(handle) == 0;
        }
    }
}
