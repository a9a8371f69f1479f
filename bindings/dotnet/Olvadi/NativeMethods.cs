using System;
using System.Runtime.InteropServices;

namespace Olvadi
{
    // The six exports of the C library. "olvadi" is olvadi.dll on Windows and
    // libolvadi.so on Linux; every function returns a result code, 0 for success.
    internal static class NativeMethods
    {
        private const string LibraryName = "olvadi";

        // The handle comes back as a plain pointer rather than a SafeHandle, so
        // that a failed create (which writes nothing) never depends on what the
        // marshaller left in the out slot; Device.Open wraps it at once.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int olvadi_create(out IntPtr handle, string target, ushort port, uint timeoutMs);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_destroy(IntPtr handle);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_version_get(out uint version);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_timestamp_get(DeviceHandle handle, out uint first, out uint second);

        // NativeItem is blittable, so the array is pinned for the call, not copied.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_values_get(DeviceHandle handle, [In, Out] NativeItem[] items, ushort count);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_values_set(DeviceHandle handle, [In] NativeItem[] items, ushort count,
                                                     byte waitForReply);
    }

    // olvadi_value as the C header lays it out: id at 0, length at 4, and at 8
    // one slot that holds either the integer (length 4 or less) or the pointer
    // to the caller's bytes. 16 bytes on a 64-bit process.
    [StructLayout(LayoutKind.Explicit)]
    internal struct NativeItem
    {
        [FieldOffset(0)] public uint Id;
        [FieldOffset(4)] public ushort Length;
        [FieldOffset(8)] public uint Value;
        [FieldOffset(8)] public IntPtr Data;
    }
}
