using System.Collections.Generic;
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
    // the queue, under the gate. The worker decides to end (running = false)
    // under the same gate and only with the queue empty, and Post starts a
    // thread only when it finds running false, so a posted job is always
    // taken, by the thread that is running or by the one Post starts, and a
    // Device never has two threads taking jobs: its calls stay one at a time,
    // in order. What a job's result is, and whose, is the job's own business
    // (DeviceJob).
    internal sealed class DeviceWorker
    {
        private const int IdleMs = 1000;

        private readonly object gate = new object();
        private readonly Queue<DeviceJob> queue = new Queue<DeviceJob>();
        private bool running;

        internal void Post(DeviceJob job)
        {
            lock (gate)
            {
                queue.Enqueue(job);
                if (running)
                {
                    Monitor.Pulse(gate);
                    return;
                }
                running = true;
            }
            // A small stack: the thread only calls into the library.
            var thread = new Thread(Drain, 256 * 1024) { IsBackground = true, Name = "olvadi device" };
            thread.Start();
        }

        private void Drain()
        {
            while (true)
            {
                DeviceJob job;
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
                }
                job.Execute();
            }
        }
    }
}
