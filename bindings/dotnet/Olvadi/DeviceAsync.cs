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
    // Each asynchronous call has a job of its own (DeviceJob, one of the
    // Device's spares) with its own ValuesRequest and Timestamp, never the
    // synchronous calls' spare request, so nothing of its result can be
    // overwritten by another call before the caller has it; the native call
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
            DeviceJob job = TimestampJob();
            if (cancellationToken.IsCancellationRequested)
            {
                job.Abandon();
                return Task.FromCanceled<Timestamp>(cancellationToken);
            }
            return job.StartTask(cancellationToken);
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
            DeviceJob job = ReadJob(items);
            if (cancellationToken.IsCancellationRequested)
            {
                job.Abandon();
                return Task.FromCanceled(cancellationToken);
            }
            return job.StartTaskNoResult(cancellationToken);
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
            DeviceJob job = WriteJob(items, acknowledge);
            if (cancellationToken.IsCancellationRequested)
            {
                job.Abandon();
                return Task.FromCanceled(cancellationToken);
            }
            return job.StartTaskNoResult(cancellationToken);
        }

#if NET8_0_OR_GREATER
        /// <summary>Reads the device's timestamp as <see cref="ReadTimestampAsync"/> does, as a
        /// <see cref="ValueTask{TResult}"/> that allocates nothing once the Device has made a call or
        /// two.</summary>
        /// <remarks>Await the ValueTask once, or turn it into a Task once with AsTask(): its source
        /// serves the Device's next call once the result has been taken, and an await of it after
        /// that throws <see cref="InvalidOperationException"/>. Order and cancellation as for
        /// <see cref="ReadAsync"/>.</remarks>
        /// <param name="cancellationToken">Ends the wait for the call; see <see cref="ReadAsync"/>.</param>
        /// <returns>The timestamp; fails as <see cref="ReadTimestampAsync"/> does.</returns>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public ValueTask<Timestamp> ReadTimestampValueTaskAsync(CancellationToken cancellationToken = default(CancellationToken))
        {
            DeviceJob job = TimestampJob();
            if (cancellationToken.IsCancellationRequested)
            {
                job.Abandon();
                return ValueTask.FromCanceled<Timestamp>(cancellationToken);
            }
            return job.StartValueTask(cancellationToken);
        }

        /// <summary>Reads every item's value as <see cref="ReadAsync"/> does, as a
        /// <see cref="ValueTask"/> that allocates nothing in a poll of the same items.</summary>
        /// <remarks>Checks, order, cancellation and outcome as for <see cref="ReadAsync"/>. Await the
        /// ValueTask once, or turn it into a Task once with AsTask(): its source serves the Device's
        /// next call once the result has been taken, and an await of it after that throws
        /// <see cref="InvalidOperationException"/>.</remarks>
        /// <param name="items">1 to 65,535 items.</param>
        /// <param name="cancellationToken">Ends the wait for the call; see <see cref="ReadAsync"/>.</param>
        /// <returns>Ends when the items are filled, or fails as <see cref="ReadAsync"/> does.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="items"/> is null.</exception>
        /// <exception cref="ArgumentException">The list is empty, longer than 65,535 items, or holds
        /// null.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public ValueTask ReadValueTaskAsync(IList<Item> items, CancellationToken cancellationToken = default(CancellationToken))
        {
            DeviceJob job = ReadJob(items);
            if (cancellationToken.IsCancellationRequested)
            {
                job.Abandon();
                return ValueTask.FromCanceled(cancellationToken);
            }
            return job.StartValueTaskNoResult(cancellationToken);
        }

        /// <summary>Writes every item's value as <see cref="WriteAsync"/> does, as a
        /// <see cref="ValueTask"/>.</summary>
        /// <remarks>See <see cref="ReadValueTaskAsync"/>: await it once.</remarks>
        /// <param name="items">1 to 65,535 items, each holding a value.</param>
        /// <param name="acknowledge">As for <see cref="Write"/>.</param>
        /// <param name="cancellationToken">Ends the wait for the call; see <see cref="ReadAsync"/>.</param>
        /// <returns>Ends when the write is done, or fails as <see cref="WriteAsync"/> does.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="items"/> is null.</exception>
        /// <exception cref="ArgumentException">The list is empty, longer than 65,535 items, holds null,
        /// or holds a long item without bytes.</exception>
        /// <exception cref="ObjectDisposedException">The Device is disposed.</exception>
        public ValueTask WriteValueTaskAsync(IList<Item> items, bool acknowledge = true,
                                             CancellationToken cancellationToken = default(CancellationToken))
        {
            DeviceJob job = WriteJob(items, acknowledge);
            if (cancellationToken.IsCancellationRequested)
            {
                job.Abandon();
                return ValueTask.FromCanceled(cancellationToken);
            }
            return job.StartValueTaskNoResult(cancellationToken);
        }
#endif

        // A spare job with the call laid out in it; a bad argument throws
        // here, before anything is queued.
        private DeviceJob TimestampJob()
        {
            ThrowIfDisposed();
            DeviceJob job = worker.Take();
            job.PrepareTimestamp();
            return job;
        }

        private DeviceJob ReadJob(IList<Item> items)
        {
            ThrowIfDisposed();
            DeviceJob job = worker.Take();
            try
            {
                job.PrepareRead(items);
            }
            catch
            {
                job.Abandon();
                throw;
            }
            return job;
        }

        private DeviceJob WriteJob(IList<Item> items, bool acknowledge)
        {
            ThrowIfDisposed();
            DeviceJob job = worker.Take();
            try
            {
                job.PrepareWrite(items, acknowledge);
            }
            catch
            {
                job.Abandon();
                throw;
            }
            return job;
        }

        // For the tests: the worker, whose thread start they can make fail.
        internal DeviceWorker Worker
        {
            get { return worker; }
        }
    }
}
