#if NET8_0_OR_GREATER
using System;

namespace Olvadi
{
    // One value read into, or written from, the caller's memory: no array
    // and no Item is made.
    public sealed partial class Device
    {
        /// <summary>Reads one value of <c>destination.Length</c> bytes into <paramref name="destination"/>,
        /// exactly as it travels: for a length of 4 or less, the integer most significant byte first.</summary>
        /// <remarks>The library writes a long value straight into <paramref name="destination"/>: if the
        /// read fails, what it then holds is unspecified.</remarks>
        /// <param name="id">The value's id.</param>
        /// <param name="destination">0 to 65,535 bytes.</param>
        /// <exception cref="ArgumentException"><paramref name="destination"/> is longer than 65,535
        /// bytes.</exception>
        /// <exception cref="OlvadiException">The library reported a failure.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public unsafe void ReadBytes(uint id, Span<byte> destination)
        {
            ThrowIfDisposed();
            ushort length = Arguments.CheckedLength(destination.Length, nameof(destination));
            NativeItem record = default;
            record.Id = id;
            record.Length = length;
            if (length <= Item.MaxNumberLength)
            {
                Library.Check(Exchange(&record, false, false));
                for (int i = 0; i < length; ++i)
                    destination[i] = (byte)(record.Value >> (8 * (length - 1 - i)));
                return;
            }
            fixed (byte* bytes = destination)
            {
                record.Data = (IntPtr)bytes;
                Library.Check(Exchange(&record, false, false));
            }
        }

        /// <summary>Writes one value given as its bytes: up to 4 bytes travel as an integer, most
        /// significant first, exactly as given; longer ones unchanged.</summary>
        /// <param name="id">The value's id.</param>
        /// <param name="value">0 to 65,535 bytes.</param>
        /// <param name="acknowledge">As for <see cref="Write"/>.</param>
        /// <exception cref="ArgumentException"><paramref name="value"/> is longer than 65,535
        /// bytes.</exception>
        /// <exception cref="OlvadiException">The library reported a failure.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public unsafe void WriteBytes(uint id, ReadOnlySpan<byte> value, bool acknowledge = true)
        {
            ThrowIfDisposed();
            ushort length = Arguments.CheckedLength(value.Length, nameof(value));
            NativeItem record = default;
            record.Id = id;
            record.Length = length;
            if (length <= Item.MaxNumberLength)
            {
                for (int i = 0; i < length; ++i)
                    record.Value = (record.Value << 8) | value[i];
                Library.Check(Exchange(&record, true, acknowledge));
                return;
            }
            fixed (byte* bytes = value)
            {
                record.Data = (IntPtr)bytes;
                Library.Check(Exchange(&record, true, acknowledge));
            }
        }

        private unsafe int Exchange(NativeItem* record, bool writing, bool acknowledge)
        {
            lock (exchangeLock)
            {
                return writing
                    ? NativeMethods.olvadi_values_set(handle, record, 1, acknowledge ? (byte)1 : (byte)0)
                    : NativeMethods.olvadi_values_get(handle, record, 1);
            }
        }
    }
}
#endif
