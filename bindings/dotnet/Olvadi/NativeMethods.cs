using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

#if NET7_0_OR_GREATER
// Every call below passes only blittable values and pointers, so the runtime's
// own marshalling is not needed (and not wanted: it is not AOT-friendly).
[assembly: DisableRuntimeMarshalling]
#endif

namespace Olvadi
{
    // The six exports of the C library. "olvadi" is olvadi.dll on Windows and
    // libolvadi.so on Linux; every function returns a result code, 0 for success.
    // On .NET 8 the calls are generated at build time (LibraryImport); on
    // netstandard2.0 they are the runtime's DllImport stubs. Both take the
    // same arguments: the items as a pointer to the caller's pinned records.
    internal static unsafe partial class NativeMethods
    {
        private const string LibraryName = "olvadi";

#if NET7_0_OR_GREATER
        // The handle comes back as a plain pointer rather than a SafeHandle, so
        // that a failed create (which writes nothing) never depends on what the
        // marshaller left in the out slot; Device.Open wraps it at once. The
        // target is checked to be ASCII digits and dots before it gets here.
        [LibraryImport(LibraryName, StringMarshalling = StringMarshalling.Utf8)]
        [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
        internal static partial int olvadi_create(out IntPtr handle, string target, ushort port, uint timeoutMs);

        [LibraryImport(LibraryName)]
        [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
        internal static partial int olvadi_destroy(IntPtr handle);

        [LibraryImport(LibraryName)]
        [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
        internal static partial int olvadi_version_get(out uint version);

        [LibraryImport(LibraryName)]
        [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
        internal static partial int olvadi_timestamp_get(DeviceHandle handle, out uint first, out uint second);

        [LibraryImport(LibraryName)]
        [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
        internal static partial int olvadi_values_get(DeviceHandle handle, NativeItem* items, ushort count);

        [LibraryImport(LibraryName)]
        [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
        internal static partial int olvadi_values_set(DeviceHandle handle, NativeItem* items, ushort count,
                                                      byte waitForReply);
#else
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int olvadi_create(out IntPtr handle, string target, ushort port, uint timeoutMs);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_destroy(IntPtr handle);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_version_get(out uint version);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_timestamp_get(DeviceHandle handle, out uint first, out uint second);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_values_get(DeviceHandle handle, NativeItem* items, ushort count);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olvadi_values_set(DeviceHandle handle, NativeItem* items, ushort count,
                                                     byte waitForReply);
#endif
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
