using System;
using System.Collections.Generic;
using System.Threading;

namespace Olvadi
{
    /// <summary>
    /// One device, reached over UDP: reads its timestamp, reads values by id and
    /// writes values, each call one or more request/reply exchanges of the
    /// native library.
    /// </summary>
    /// <remarks>
    /// <para>The calls on one Device run one at a time: it holds the frame
    /// buffers and the sequence counter of its exchanges, so a call from a
    /// second thread waits until the first has returned, and the asynchronous
    /// calls run in the order they were made. Separate devices are independent
    /// and wait in parallel.</para>
    /// <para>The library binds its socket to the device's port number on the
    /// local address it uses toward the device, so a second Device for the same
    /// device cannot exist beside the first (<see cref="OlvadiException.Code"/>
    /// 15). Dispose a Device to close its socket; one that is never disposed
    /// is closed by its finalizer.</para>
    /// <para>Every method throws <see cref="ArgumentException"/> (or a subclass)
    /// for a bad argument before anything is sent, <see cref="OlvadiException"/>
    /// when the library reports a failure, and
    /// <see cref="ObjectDisposedException"/> once the Device is disposed.</para>
    /// </remarks>
    public sealed partial class Device : IDisposable
    {
        // Copies of the header's OLVADI_TIMEOUT_MS_MAX and OLVADI_ITEMS_MAX,
        // which are macros, not exports; a test compares them.

        /// <summary>The longest reply timeout, in milliseconds (OLVADI_TIMEOUT_MS_MAX).</summary>
        public const uint MaxTimeoutMs = 4294967;

        /// <summary>The most items in one <see cref="Read"/> or <see cref="Write"/> (OLVADI_ITEMS_MAX).</summary>
        public const int MaxItems = 65535;

        private readonly DeviceHandle handle;

        // Held for each exchange: the native handle is used by one thread at a time.
        private readonly object exchangeLock = new object();

        // Set by Dispose at once. The handle itself counts as closed only when
        // no call is using it any more, so a call that starts while another is
        // still under way must be turned away here.
        private volatile bool disposed;

        private ValuesRequest spareRequest;

        private Device(DeviceHandle handle)
        {
            this.handle = handle;
            worker = new DeviceWorker(this);
        }

        /// <summary>Opens a device: makes and binds the socket. Nothing is sent.</summary>
        /// <param name="address">The device's IPv4 address in dotted-decimal form, such as "192.168.0.10";
        /// no host names.</param>
        /// <param name="port">The device's UDP port, 1 to 65,535.</param>
        /// <param name="timeoutMs">How long each frame waits for its reply, in milliseconds; 0 waits
        /// without limit; at most <see cref="MaxTimeoutMs"/>.</param>
        /// <exception cref="ArgumentNullException"><paramref name="address"/> is null.</exception>
        /// <exception cref="OlvadiArgumentException"><paramref name="address"/> is not a dotted-decimal
        /// IPv4 address: the library's code 1.</exception>
        /// <exception cref="ArgumentException"><paramref name="address"/> holds a NUL character, where the
        /// library would see the address end.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="port"/> is 0, or
        /// <paramref name="timeoutMs"/> is above <see cref="MaxTimeoutMs"/>.</exception>
        /// <exception cref="OlvadiException">The socket could not be made or bound; 15 when another
        /// socket has the port (another Device for the same device, say).</exception>
        public static Device Open(string address, ushort port, uint timeoutMs = 1000)
        {
            Arguments.CheckOpen(address, port, timeoutMs);

            // The SafeHandle exists before the library hands out its pointer, and
            // the pointer goes into it inside a finally block, which a thread
            // abort (on .NET Framework) cannot cut short: no moment where the
            // handle could leak.
            var owner = new DeviceHandle();
            int rc;
            try
            {
            }
            finally
            {
                IntPtr raw;
                rc = NativeMethods.olvadi_create(out raw, address, port, timeoutMs);
                if (rc == Results.Ok)
                    owner.Adopt(raw);
            }
            if (rc != Results.Ok)
            {
                owner.Dispose();
                throw Library.Failure(rc, nameof(address), rc == Results.Bind ? Library.BindHint(address, port) : null);
            }
            return new Device(owner);
        }

        /// <summary>Reads the device's timestamp: one exchange.</summary>
        /// <exception cref="OlvadiException">No reply within the timeout (16), or a reply that is not the
        /// awaited one.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public Timestamp ReadTimestamp()
        {
            ThrowIfDisposed();
            Timestamp time;
            Library.Check(GetTimestamp(out time), null);
            return time;
        }

        /// <summary>
        /// Reads every item's value: <see cref="Item.Number"/> for lengths 0 to 4,
        /// <see cref="Item.Bytes"/> (a new array of exactly <see cref="Item.Length"/> bytes) above.
        /// A long list goes in as many frames as it needs.
        /// </summary>
        /// <remarks>If the read fails, every item keeps what it held before the call, also when
        /// earlier frames of a long list had already been answered.</remarks>
        /// <param name="items">1 to 65,535 items.</param>
        /// <exception cref="ArgumentNullException"><paramref name="items"/> is null.</exception>
        /// <exception cref="ArgumentException">The list is empty, longer than 65,535 items, or holds
        /// null.</exception>
        /// <exception cref="OlvadiArgumentException">An item is too long for any datagram (over 65,497
        /// bytes): the library's code 1; nothing is sent.</exception>
        /// <exception cref="OlvadiException">The library reported a failure.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public void Read(IList<Item> items)
        {
            ThrowIfDisposed();
            ValuesRequest request = TakeRequest();
            try
            {
                request.PrepareRead(items);
                Library.Check(Exchange(request));
                request.Fill();
            }
            finally
            {
                GiveBack(request);
            }
        }

        /// <summary>Reads one integer value of 0 to 4 bytes.</summary>
        /// <param name="id">The value's id.</param>
        /// <param name="length">Its length on the wire, 0 to 4.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="length"/> is above 4.</exception>
        /// <exception cref="OlvadiException">The library reported a failure.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public uint ReadNumber(uint id, ushort length = 4)
        {
            ThrowIfDisposed();
            if (length > Item.MaxNumberLength)
                throw new ArgumentOutOfRangeException(nameof(length), length,
                    "a Number has at most 4 bytes; use ReadBytes for a longer value");
            var item = new Item(id, length);
            Read(new[] { item });
            return item.Number;
        }

        /// <summary>Reads one value as its bytes, exactly as they travel: for a length of 4 or less,
        /// the integer most significant byte first.</summary>
        /// <param name="id">The value's id.</param>
        /// <param name="length">Its length on the wire, 0 to 65,535.</param>
        /// <returns>A new array of <paramref name="length"/> bytes.</returns>
        /// <exception cref="OlvadiException">The library reported a failure.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public byte[] ReadBytes(uint id, ushort length)
        {
            ThrowIfDisposed();
            var item = new Item(id, length);
            Read(new[] { item });
            if (!item.IsNumber)
                return item.Bytes;
            var bytes = new byte[length];
            for (int i = 0; i < length; ++i)
                bytes[i] = (byte)(item.Number >> (8 * (length - 1 - i)));
            return bytes;
        }

        /// <summary>Writes every item's value. A long list goes in as many frames as it needs.</summary>
        /// <remarks>When the write fails, the frames sent before the failure have taken effect on the
        /// device; nothing is resent.</remarks>
        /// <param name="items">1 to 65,535 items, each holding a value (an item made for reading holds
        /// the number 0, or no bytes when it is longer than 4 and was never read).</param>
        /// <param name="acknowledge">True: each frame waits for the device's acknowledgement before the
        /// next goes. False: the frames go out back to back and the call returns once they are sent.</param>
        /// <exception cref="ArgumentNullException"><paramref name="items"/> is null.</exception>
        /// <exception cref="ArgumentException">The list is empty, longer than 65,535 items, holds null,
        /// or holds a long item without bytes.</exception>
        /// <exception cref="OlvadiArgumentException">An item is too long for any datagram (over 65,490
        /// bytes): the library's code 1; nothing is sent.</exception>
        /// <exception cref="OlvadiException">The library reported a failure.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public void Write(IList<Item> items, bool acknowledge = true)
        {
            ThrowIfDisposed();
            ValuesRequest request = TakeRequest();
            try
            {
                request.PrepareWrite(items, acknowledge);
                Library.Check(Exchange(request));
            }
            finally
            {
                GiveBack(request);
            }
        }

        /// <summary>Closes the socket and releases the library's handle; later calls of Dispose do
        /// nothing. A call still under way on another thread finishes first, and the handle is released
        /// when it returns; asynchronous calls that have not started yet end with
        /// <see cref="ObjectDisposedException"/>.</summary>
        public void Dispose()
        {
            disposed = true;
            handle.Dispose();
        }

        private void ThrowIfDisposed()
        {
            if (disposed)
                throw new ObjectDisposedException(nameof(Device));
        }

        internal void CheckNotDisposed()
        {
            ThrowIfDisposed();
        }

        // The request that the synchronous calls reuse; a second thread that
        // finds it taken makes its own.
        private ValuesRequest TakeRequest()
        {
            return Interlocked.Exchange(ref spareRequest, null) ?? new ValuesRequest();
        }

        private void GiveBack(ValuesRequest request)
        {
            request.Release();
            // A release store, so that the thread that takes the request next
            // (Interlocked.Exchange) sees it as Release left it.
            Volatile.Write(ref spareRequest, request);
        }

        internal int GetTimestamp(out Timestamp time)
        {
            uint first, second;
            int rc;
            lock (exchangeLock)
                rc = NativeMethods.olvadi_timestamp_get(handle, out first, out second);
            time = new Timestamp(first, second);
            return rc;
        }

        internal int Exchange(ValuesRequest request)
        {
            lock (exchangeLock)
                return request.Run(handle);
        }

        // The handle, for the benchmark's C loop on the same socket.
        internal DeviceHandle Handle
        {
            get { return handle; }
        }
    }
}
