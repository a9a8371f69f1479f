using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;

namespace Olvadi
{
    // The asynchronous calls. Each is checked at once, on the caller's thread,
    // as the synchronous call would be, and then queued on the Device's worker
    // thread (DeviceWorker): one Device's calls run one at a time, in the order
    // they were made; separate Devices have separate workers and wait in
    // parallel, without taking threads from the thread pool.
    //
    // Each asynchronous call has a ValuesRequest (or a Timestamp) of its own,
    // never the synchronous calls' spare one, so nothing of its result can be
    // overwritten by another call before its task completes; the native call
    // itself takes the exchange lock, as a synchronous one does, so the two
    // kinds of call on one Device never use the handle at once.
    public sealed partial class Device
    {
        private readonly DeviceWorker worker;

        /// <summary>Reads the device's timestamp, as <see cref="ReadTimestamp"/> does, on the Device's
        /// own worker thread.</summary>
        /// <remarks>See <see cref="ReadAsync"/> for the order of the calls and for cancellation.</remarks>
        /// <param name="cancellationToken">Ends the wait for the call; see <see cref="ReadAsync"/>.</param>
        /// <returns>The timestamp; fails with <see cref="OlvadiException"/> as <see cref="ReadTimestamp"/>
        /// throws it.</returns>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public Task<Timestamp> ReadTimestampAsync(CancellationToken cancellationToken = default(CancellationToken))
        {
            ThrowIfDisposed();
            Timestamp time = default(Timestamp);
            return DeviceJob<Timestamp>.Post(worker, () =>
            {
                ThrowIfDisposed();
                return GetTimestamp(out time);
            }, () => time, cancellationToken);
        }

        /// <summary>Reads every item's value, as <see cref="Read"/> does, on the Device's own worker
        /// thread.</summary>
        /// <remarks>
        /// <para>The arguments are checked, and the list copied, before the method returns: a bad
        /// argument throws at once and queues nothing. The items are filled when the task completes
        /// successfully, and only then.</para>
        /// <para>The calls on one Device, synchronous or not, run one at a time; the asynchronous ones
        /// in the order they were made. Calls on different Devices wait in parallel.</para>
        /// <para>Cancellation: canceled before its turn, the call sends nothing and its task ends
        /// canceled. Canceled while its exchange is under way, the task ends canceled at once, but the
        /// library's call cannot be interrupted: it runs on to its reply or its timeout on the worker,
        /// its outcome is dropped (no item changes), and the Device's next call starts after it. A
        /// write canceled that way may have taken effect on the device, in whole or in part.</para>
        /// <para>Calls still queued when the Device is disposed end with
        /// <see cref="ObjectDisposedException"/>.</para>
        /// </remarks>
        /// <param name="items">1 to 65,535 items.</param>
        /// <param name="cancellationToken">Ends the wait for the call, as described above.</param>
        /// <returns>A task that ends when the items are filled, or fails with
        /// <see cref="OlvadiException"/> as <see cref="Read"/> throws it.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="items"/> is null.</exception>
        /// <exception cref="ArgumentException">The list is empty, longer than 65,535 items, or holds
        /// null.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public Task ReadAsync(IList<Item> items, CancellationToken cancellationToken = default(CancellationToken))
        {
            ThrowIfDisposed();
            ValuesRequest request = ValuesRequest.ForRead(items);
            return DeviceJob<bool>.Post(worker, () =>
            {
                ThrowIfDisposed();
                return Exchange(request);
            }, () =>
            {
                request.Fill();
                return true;
            }, cancellationToken);
        }

        /// <summary>Writes every item's value, as <see cref="Write"/> does, on the Device's own worker
        /// thread.</summary>
        /// <remarks>See <see cref="ReadAsync"/> for the order of the calls and for cancellation: a write
        /// canceled while under way may have taken effect.</remarks>
        /// <param name="items">1 to 65,535 items, each holding a value.</param>
        /// <param name="acknowledge">As for <see cref="Write"/>.</param>
        /// <param name="cancellationToken">Ends the wait for the call; see <see cref="ReadAsync"/>.</param>
        /// <returns>A task that ends when the write is done, or fails with <see cref="OlvadiException"/>
        /// as <see cref="Write"/> throws it.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="items"/> is null.</exception>
        /// <exception cref="ArgumentException">The list is empty, longer than 65,535 items, holds null,
        /// or holds a long item without bytes.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public Task WriteAsync(IList<Item> items, bool acknowledge = true,
                               CancellationToken cancellationToken = default(CancellationToken))
        {
            ThrowIfDisposed();
            ValuesRequest request = ValuesRequest.ForWrite(items, acknowledge);
            return DeviceJob<bool>.Post(worker, () =>
            {
                ThrowIfDisposed();
                return Exchange(request);
            }, () => true, cancellationToken);
        }
    }
}
