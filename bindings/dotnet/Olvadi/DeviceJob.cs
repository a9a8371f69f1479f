using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
#if NET8_0_OR_GREATER
using System.Threading.Tasks.Sources;
#endif

namespace Olvadi
{
    // One asynchronous call, queued on its Device's worker. It ends exactly
    // once: with its outcome when the native call returns, or canceled when
    // the token fires first. Canceled before it starts, it sends nothing;
    // canceled while the native call is under way, the call runs to its end
    // on the worker (the library cannot be interrupted) and its outcome is
    // dropped: a read changes no item.
    //
    // A job is used again and again (DeviceWorker keeps a few per Device), so
    // that a poll allocates nothing: on .NET 8 it is itself the source of the
    // ValueTask the caller awaits, its request keeps its arrays from call to
    // call, and the token's callback is a static method with the job as its
    // state.
    //
    // What says "this result is mine": for the time of one call the job is
    // that call. Its operands (its request, its timestamp) are taken by no
    // other call until the job is back in the pool, and it goes back only
    // when both ends are done with it: the worker (after the native call has
    // returned, or after it found the job canceled in the queue) and the
    // caller (who has taken the result; on netstandard2.0 the result lives in
    // a Task of its own, so the worker alone). Each use has a new version, and
    // an await of an earlier use's ValueTask fails (InvalidOperationException)
    // instead of seeing another call's result. Of Execute and the token's
    // callback, only the one that moves state to Ended completes the call, so
    // it ends once; and the outcome (a read's Fill into the caller's items)
    // runs only on the worker that made the native call, after it returned,
    // and only when that worker won.
    internal sealed class DeviceJob
#if NET8_0_OR_GREATER
        : IValueTaskSource, IValueTaskSource<Timestamp>
#endif
    {
        private const int Queued = 0;
        private const int Running = 1;
        private const int Ended = 2;

        private enum Kind
        {
            Timestamp,
            Read,
            Write,
        }

        private static readonly Action<object> CancelCallback = state => ((DeviceJob)state).Cancel();

        private readonly Device device;
        private readonly DeviceWorker worker;
        private readonly ValuesRequest request = new ValuesRequest();
        private Kind kind;
        private Timestamp time;
        private int state;
        private CancellationToken token;
        private CancellationTokenRegistration registration;

        // Who still uses the job: the worker, and on .NET 8 the caller; the
        // last to let go puts it back in the pool.
        private int holds;

#if NET8_0_OR_GREATER
        private int callerHolds;
        private ManualResetValueTaskSourceCore<Timestamp> core = new ManualResetValueTaskSourceCore<Timestamp>
        {
            // Never the worker: it must get on with the Device's next call.
            RunContinuationsAsynchronously = true,
        };
#else
        private TaskCompletionSource<Timestamp> completion;
#endif

        internal DeviceJob(Device device, DeviceWorker worker)
        {
            this.device = device;
            this.worker = worker;
        }

        // Lays out a read or a write of the caller's items; throws for a bad
        // argument, after which the job goes back unused (Abandon).
        internal void PrepareRead(IList<Item> items)
        {
            kind = Kind.Read;
            request.PrepareRead(items);
        }

        internal void PrepareWrite(IList<Item> items, bool acknowledge)
        {
            kind = Kind.Write;
            request.PrepareWrite(items, acknowledge);
        }

        internal void PrepareTimestamp()
        {
            kind = Kind.Timestamp;
        }

        // A job prepared but never queued (its arguments were refused).
        internal void Abandon()
        {
            request.Release();
            worker.Return(this);
        }

        // Readies the prepared call for its token, which has not been
        // canceled; Post then queues it. What the caller gets is taken
        // between the two: once queued, the job may end and go back to the
        // pool at any moment (on netstandard2.0, where the caller does not
        // hold it).
        private void Arm(CancellationToken cancellationToken)
        {
            state = Queued;
            token = cancellationToken;
#if NET8_0_OR_GREATER
            holds = 2;
            callerHolds = 1;
#else
            holds = 1;
            completion = new TaskCompletionSource<Timestamp>(TaskCreationOptions.RunContinuationsAsynchronously);
#endif
            if (cancellationToken.CanBeCanceled)
            {
#if NET8_0_OR_GREATER
                registration = cancellationToken.UnsafeRegister(CancelCallback, this);
#else
                registration = cancellationToken.Register(CancelCallback, this);
#endif
            }
        }

#if NET8_0_OR_GREATER
        // The call as a ValueTask of this job's present use.
        internal ValueTask<Timestamp> StartValueTask(CancellationToken cancellationToken)
        {
            var call = new ValueTask<Timestamp>(this, core.Version);
            Arm(cancellationToken);
            worker.Post(this);
            return call;
        }

        internal ValueTask StartValueTaskNoResult(CancellationToken cancellationToken)
        {
            var call = new ValueTask(this, core.Version);
            Arm(cancellationToken);
            worker.Post(this);
            return call;
        }

        internal Task<Timestamp> StartTask(CancellationToken cancellationToken)
        {
            return StartValueTask(cancellationToken).AsTask();
        }

        internal Task StartTaskNoResult(CancellationToken cancellationToken)
        {
            return StartValueTaskNoResult(cancellationToken).AsTask();
        }
#else
        internal Task<Timestamp> StartTask(CancellationToken cancellationToken)
        {
            Arm(cancellationToken);
            Task<Timestamp> call = completion.Task;
            worker.Post(this);
            return call;
        }

        internal Task StartTaskNoResult(CancellationToken cancellationToken)
        {
            return StartTask(cancellationToken);
        }
#endif

        // On the worker: the native call, unless the job was canceled in the
        // queue; then the job's end, and the worker lets go of it.
        internal void Execute()
        {
            if (Interlocked.CompareExchange(ref state, Running, Queued) != Queued)
            {
                Finish();
                LetGo();
                return;
            }
            int rc = 0;
            Exception failure = null;
            try
            {
                rc = Call();
            }
            catch (Exception e)
            {
                failure = e;
            }
            if (Interlocked.CompareExchange(ref state, Ended, Running) != Running)
            {
                // Canceled while under way: the outcome is dropped.
                Finish();
                LetGo();
                return;
            }
            if (failure == null && rc != Results.Ok)
                failure = Library.Failure(rc);
            if (failure == null && kind == Kind.Read)
            {
                try
                {
                    request.Fill();
                }
                catch (Exception e)
                {
                    failure = e;
                }
            }
            Timestamp result = time;
            Finish();
            if (failure != null)
                SetException(failure);
            else
                SetResult(result);
            LetGo();
        }

        // When the Device's worker thread could not start: the call ends with
        // that failure, unless it has ended already (canceled); no worker
        // will see it.
        internal void Fail(Exception failure)
        {
            bool won = Interlocked.Exchange(ref state, Ended) != Ended;
            Finish();
            if (won)
                SetException(failure);
            LetGo();
        }

        private int Call()
        {
            device.CheckNotDisposed();
            switch (kind)
            {
                case Kind.Timestamp:
                    return device.GetTimestamp(out time);
                default:
                    return device.Exchange(request);
            }
        }

        // The worker's part done: the token no longer reaches this use (Dispose
        // waits for a callback that is running), and the arrays read into are
        // let go.
        private void Finish()
        {
            registration.Dispose();
            registration = default(CancellationTokenRegistration);
            token = default(CancellationToken);
            request.Release();
        }

        private void Cancel()
        {
            while (true)
            {
                int now = Volatile.Read(ref state);
                if (now == Ended)
                    return;
                if (Interlocked.CompareExchange(ref state, Ended, now) == now)
                    break;
            }
            SetException(new OperationCanceledException(token));
        }

        private void LetGo()
        {
            if (Interlocked.Decrement(ref holds) == 0)
                Recycle();
        }

        private void Recycle()
        {
            time = default(Timestamp);
#if NET8_0_OR_GREATER
            core.Reset();
#else
            completion = null;
#endif
            worker.Return(this);
        }

#if NET8_0_OR_GREATER
        private void SetResult(Timestamp result)
        {
            core.SetResult(result);
        }

        private void SetException(Exception failure)
        {
            core.SetException(failure);
        }

        public ValueTaskSourceStatus GetStatus(short version)
        {
            return core.GetStatus(version);
        }

        public void OnCompleted(Action<object> continuation, object state, short version,
                                ValueTaskSourceOnCompletedFlags flags)
        {
            core.OnCompleted(continuation, state, version, flags);
        }

        public Timestamp GetResult(short version)
        {
            // Throws for another use's version, and for a call not yet ended:
            // neither lets go of the job.
            if (core.GetStatus(version) == ValueTaskSourceStatus.Pending)
                return core.GetResult(version);
            try
            {
                return core.GetResult(version);
            }
            finally
            {
                if (Interlocked.Exchange(ref callerHolds, 0) == 1)
                    LetGo();
            }
        }

        void IValueTaskSource.GetResult(short version)
        {
            GetResult(version);
        }
#else
        private void SetResult(Timestamp result)
        {
            completion.TrySetResult(result);
        }

        private void SetException(Exception failure)
        {
            var canceled = failure as OperationCanceledException;
            if (canceled != null)
                completion.TrySetCanceled(canceled.CancellationToken);
            else
                completion.TrySetException(failure);
        }
#endif
    }
}
