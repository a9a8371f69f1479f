using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

namespace Olvadi
{
    // The thread that runs one Device's asynchronous calls, one after another
    // in the order they were queued. A native call blocks its thread until the
    // reply or the timeout, so these calls do not run on the thread pool: a
    // hundred devices waiting at once would hold a hundred pool threads, and
    // the pool adds threads only slowly. The thread starts with the first
    // queued call, stays a second for the next one, and then exits, so that
    // an idle Device holds no thread and a forgotten one can be finalized.
    // A second, not less: a poller that reads each device every few hundred
    // milliseconds would otherwise start a thread for every call, and with
    // 250 devices on 2 cores that start made the 99th percentile of a call
    // 2.2 times its round trip (1.2 to 1.7 times with the thread kept).
    //
    // The hand-over: a job goes from the posting thread to the worker through
    // the queue, under the gate, and wakes the worker if it waits (one wake-up);
    // the result goes back through the job, whose continuation the thread pool
    // runs (the other). The worker decides to end (running = false) under the
    // same gate and only with the queue empty, and Post starts a thread only
    // when it finds running false, so a posted job is always taken, by the
    // thread that is running or by the one Post starts, and a Device never has
    // two threads taking jobs: its calls stay one at a time, in order. A
    // thread that cannot be started fails every call queued for it, and the
    // next call tries again. What a job's result is, and whose, is the job's
    // own business (DeviceJob).
    //
    // The worker also keeps the Device's spare jobs: a poll that makes one
    // call at a time uses the same one or two jobs for ever.
    internal sealed class DeviceWorker
    {
        private const int IdleMs = 1000;

        // Spare jobs kept; a Device with more calls queued at once makes more
        // and lets the extra ones go.
        private const int Spares = 4;

        // How long a worker that has run a call looks for the next before it
        // sleeps (AwaitNext).
        private const int SpinMicroseconds = 50;
        private static readonly long SpinTicks = SpinMicroseconds * Stopwatch.Frequency / 1000000;

        // How many workers of the process spin at once (AwaitNext): beyond
        // that, a spinner would take the core from the very thread that is
        // to make its next call, or from the device.
        // Half the cores: on 2 cores 16 spinning workers made 16 devices'
        // polls slower than none (47 k reads/s against 57 k), one faster
        // (62 k); on 15, 6 did as well as 16 (the benchmark, FleetRatio).
        private static readonly int MaxSpinners = Math.Max(1, Environment.ProcessorCount / 2);
        private static int spinners;

        private readonly Device device;
        private readonly object gate = new object();
        private readonly Queue<DeviceJob> queue = new Queue<DeviceJob>();
        private readonly DeviceJob[] spares = new DeviceJob[Spares];
        private bool running;
        // The calls queued, for AwaitNext to read without the gate: counted
        // up by Post after the gate and down as the worker takes them, so
        // for a moment it may be behind the queue (or below 0); the gate
        // and its Pulse alone decide whether the worker sleeps.
        private int queued;

        internal DeviceWorker(Device device)
        {
            this.device = device;
        }

        // For the tests: starts the worker thread in place of Thread.Start,
        // and may throw as a thread that cannot be made does.
        internal Action<Thread> StartThread { get; set; }

        internal DeviceJob Take()
        {
            for (int i = 0; i < Spares; ++i)
            {
                DeviceJob job = Interlocked.Exchange(ref spares[i], null);
                if (job != null)
                    return job;
            }
            return new DeviceJob(device, this);
        }

        internal void Return(DeviceJob job)
        {
            for (int i = 0; i < Spares; ++i)
            {
                if (Interlocked.CompareExchange(ref spares[i], job, null) == null)
                    return;
            }
        }

        internal void Post(DeviceJob job)
        {
            bool first;
            lock (gate)
            {
                queue.Enqueue(job);
                first = !running;
                running = true;
                if (!first && queue.Count == 1)
                    Monitor.Pulse(gate);
            }
            // Counted once the gate is free: a spinning worker that sees the
            // count takes the gate at once instead of waiting for it.
            Interlocked.Increment(ref queued);
            if (!first)
                return;
            try
            {
                // A small stack: the thread only calls into the library.
                var thread = new Thread(Drain, 256 * 1024) { IsBackground = true, Name = "olvadi device" };
                Action<Thread> start = StartThread;
                if (start != null)
                    start(thread);
                else
                    thread.Start();
            }
#pragma warning disable CA1031 // every failure to start a thread fails the calls that wait for it
            catch (Exception e)
#pragma warning restore CA1031
            {
                FailQueued(e);
            }
        }

        // Before the worker sleeps on the gate: a poll's next call comes as
        // soon as the thread pool has run the last one's continuation, which
        // takes it a few tens of microseconds, and a worker that is still
        // awake then takes the call without being woken. Waking it (a futex
        // wake from the caller, a sleep and a wake-up of the worker) cost
        // more CPU per call than this short spin, and its latency made the
        // calls of 16 devices polled at once a fifth as many (the benchmark,
        // FleetRatio). The spin ends after SpinMicroseconds, so a Device
        // that is not polled back to back costs that much CPU once per call,
        // and at most MaxSpinners workers of the process spin at once.
        private void AwaitNext()
        {
            if (Volatile.Read(ref queued) > 0)
                return;
            if (Interlocked.Increment(ref spinners) > MaxSpinners)
            {
                Interlocked.Decrement(ref spinners);
                return;
            }
            long until = Stopwatch.GetTimestamp() + SpinTicks;
            for (int n = 1; Volatile.Read(ref queued) <= 0 && Stopwatch.GetTimestamp() < until; ++n)
            {
                // Now and then the core to another thread (the one that is to
                // make the call, on a busy machine); never a sleep, which
                // would be a millisecond.
                if (n % 64 == 0)
                    Thread.Yield();
                else
                    Thread.SpinWait(16);
            }
            Interlocked.Decrement(ref spinners);
        }

        // No thread runs this Device's calls: those queued fail (also one
        // queued by another thread meanwhile, which found running true).
        private void FailQueued(Exception cause)
        {
            DeviceJob[] failed;
            lock (gate)
            {
                failed = queue.ToArray();
                queue.Clear();
                running = false;
                Interlocked.Add(ref queued, -failed.Length);
            }
            foreach (DeviceJob job in failed)
            {
                job.Fail(new InvalidOperationException(
                    "olvadi: the Device's worker thread could not be started (" + cause.Message + "); the call " +
                    "was not sent", cause));
            }
        }

        private void Drain()
        {
            while (true)
            {
                DeviceJob job;
                AwaitNext();
                lock (gate)
                {
                    if (queue.Count == 0)
                        Monitor.Wait(gate, IdleMs);
                    if (queue.Count == 0)
                    {
                        running = false;
                        return;
                    }
                    job = queue.Dequeue();
                    Interlocked.Decrement(ref queued);
                }
                job.Execute();
            }
        }
    }
}
