using System;
using System.Threading;
using System.Threading.Tasks;

namespace Olvadi
{
    // One asynchronous call, queued on its Device's worker. It ends exactly
    // once: with its outcome when the native call returns, or canceled when
    // the token fires first. Canceled before it starts, it sends nothing;
    // canceled while the native call is under way, the call runs to its end
    // on the worker (the library cannot be interrupted) and its outcome is
    // dropped: a read changes no item.
    //
    // What says "this result is mine": the job is the call. Its operands
    // (the ValuesRequest, or the closure's timestamp) are its own, made when
    // the call was made and used by no other call, and it completes only its
    // own task. Of Execute and the token's callback, only the one that moves
    // state to Ended completes the task, so it ends once; and the outcome
    // (a read's Fill into the caller's items) runs only on the worker that
    // made the native call, after it returned, and only when that worker won.
    internal abstract class DeviceJob
    {
        private const int Queued = 0;
        private const int Running = 1;
        private const int Ended = 2;

        private int state;

        internal void Execute()
        {
            if (Interlocked.CompareExchange(ref state, Running, Queued) != Queued)
                return;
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
                return;
            if (failure == null && rc != Results.Ok)
                failure = Library.Failure(rc);
            Complete(failure);
        }

        // From the token's callback: ends the call as canceled unless it has
        // already ended.
        protected bool TryCancel()
        {
            while (true)
            {
                int now = Volatile.Read(ref state);
                if (now == Ended)
                    return false;
                if (Interlocked.CompareExchange(ref state, Ended, now) == now)
                    return true;
            }
        }

        // The native call; returns the library's result code.
        protected abstract int Call();

        // Ends the task: with the failure, or with the outcome (null).
        protected abstract void Complete(Exception failure);
    }

    internal sealed class DeviceJob<T> : DeviceJob
    {
        private readonly TaskCompletionSource<T> completion =
            new TaskCompletionSource<T>(TaskCreationOptions.RunContinuationsAsynchronously);

        private readonly Func<int> call;
        private readonly Func<T> outcome;
        private readonly CancellationToken token;
        private CancellationTokenRegistration registration;

        private DeviceJob(Func<int> call, Func<T> outcome, CancellationToken token)
        {
            this.call = call;
            this.outcome = outcome;
            this.token = token;
        }

        internal Task<T> Task
        {
            get { return completion.Task; }
        }

        // Queues the call on the worker; outcome gives the task's result once
        // the call has succeeded, and runs only then.
        internal static Task<T> Post(DeviceWorker worker, Func<int> call, Func<T> outcome, CancellationToken token)
        {
            if (token.IsCancellationRequested)
                return System.Threading.Tasks.Task.FromCanceled<T>(token);
            var job = new DeviceJob<T>(call, outcome, token);
            if (token.CanBeCanceled)
                job.registration = token.Register(state => ((DeviceJob<T>)state).Cancel(), job);
            worker.Post(job);
            return job.Task;
        }

        private void Cancel()
        {
            if (TryCancel())
                completion.TrySetCanceled(token);
        }

        protected override int Call()
        {
            return call();
        }

        protected override void Complete(Exception failure)
        {
            registration.Dispose();
            if (failure != null)
            {
                completion.TrySetException(failure);
                return;
            }
            T result;
            try
            {
                result = outcome();
            }
            catch (Exception e)
            {
                completion.TrySetException(e);
                return;
            }
            completion.TrySetResult(result);
        }
    }
}
