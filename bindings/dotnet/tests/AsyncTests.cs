using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;
using Xunit;
using Xunit.Abstractions;

namespace Olvadi.Tests
{
    // ReadTimestampAsync, ReadAsync and WriteAsync: the order of one Device's
    // calls, devices in parallel, and cancellation before and during a call.
    public class AsyncTests
    {
        private static class Is
        {
#if OLVADI_NETSTANDARD
            public const bool NetStandard = true;
#else
            public const bool NetStandard = false;
#endif
        }

        private const byte Timestamp = 0x05;
        private const byte Read = 0x12;
        private const byte Write = 0x11;

        private readonly ITestOutputHelper output;

        public AsyncTests(ITestOutputHelper output)
        {
            this.output = output;
        }

        private static byte Command(byte[] frame)
        {
            Assert.NotNull(frame);
            return frame[5];
        }

        [Fact]
        public async Task EachCallAgainstTheSimulator()
        {
            using (Simulator simulator = Simulator.WithSampleValues())
            using (Device device = simulator.Open())
            {
                Timestamp time = await device.ReadTimestampAsync();
                Assert.True(time.Second < 1000000u);

                var items = new[] { new Item(0x10, 2), new Item(0x20, 8) };
                await device.ReadAsync(items);
                Assert.Equal(1234u, items[0].Number);
                Assert.Equal(new byte[] { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF }, items[1].Bytes);

                await device.WriteAsync(new[] { new Item(0x10, 2, 0xBEEF) });
                await device.WriteAsync(new[] { new Item(0x11, 4, 7) }, acknowledge: false);
                await device.ReadAsync(items);
                Assert.Equal(0xBEEFu, items[0].Number);
                Assert.Equal(7u, device.ReadNumber(0x11));
                Assert.Equal(1, simulator.Stop()["timestamp_reads"]);
            }
        }

        [Fact]
        public async Task OneDevicesCallsGoOneAtATimeInOrder()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(3000))
            {
                Task<Timestamp> first = device.ReadTimestampAsync();
                var items = new[] { new Item(0x10, 2) };
                Task second = device.ReadAsync(items);
                Task third = device.WriteAsync(new[] { new Item(0x10, 2, 5) });

                byte[] request = peer.Receive(2000);
                Assert.Equal(Timestamp, Command(request));
                Assert.True(peer.Receive(200) == null, "the second call waits for the first");
                peer.Reply(request, 0, 0, 0, 9, 0, 0, 0, 8);
                Assert.Equal(new Timestamp(9, 8), await first);

                request = peer.Receive(2000);
                Assert.Equal(Read, Command(request));
                Assert.True(peer.Receive(200) == null, "the third call waits for the second");
                peer.Reply(request, 0x12, 0x34);
                await second;
                Assert.Equal(0x1234u, items[0].Number);

                request = peer.Receive(2000);
                Assert.Equal(Write, Command(request));
                peer.Reply(request);
                await third;
            }
        }

        // The call throws before it returns a task.
        private static void ThrownAtOnce<T>(Func<Task> call) where T : Exception
        {
            Task task = null;
            try
            {
                task = call();
            }
            catch (T)
            {
                return;
            }
            Assert.Fail("no " + typeof(T).Name + " at once; the task is " + task.Status);
        }

        [Fact]
        public void ArgumentsAreCheckedAtOnce()
        {
            using (var peer = new ScriptedPeer())
            {
                Device device = peer.Open(100);
                ThrownAtOnce<ArgumentNullException>(() => device.ReadAsync(null));
                ThrownAtOnce<ArgumentException>(() => device.ReadAsync(Array.Empty<Item>()));
                ThrownAtOnce<ArgumentException>(() => device.WriteAsync(new[] { new Item(0x20, 8) }));
                device.Dispose();
                ThrownAtOnce<ObjectDisposedException>(() => device.ReadTimestampAsync());
                Assert.True(peer.Receive(50) == null, "nothing was sent");
            }
        }

        [Fact]
        public async Task CallsStillQueuedAtDisposeEndDisposed()
        {
            using (var peer = new ScriptedPeer())
            {
                Device device = peer.Open(300);
                Task<Timestamp> running = device.ReadTimestampAsync();
                Task<Timestamp> queued = device.ReadTimestampAsync();
                Assert.NotNull(peer.Receive(2000));
                device.Dispose();
                Assert.Equal(16, (await Assert.ThrowsAsync<OlvadiException>(() => running)).Code);
                await Assert.ThrowsAsync<ObjectDisposedException>(() => queued);
                Assert.True(peer.Receive(100) == null, "the queued call sent nothing");
            }
        }

        [Fact]
        public async Task ATokenCanceledAlreadySendsNothing()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(100))
            {
                var canceled = new CancellationToken(true);
                Task read = device.ReadAsync(new[] { new Item(0x10, 2) }, canceled);
                Assert.True(read.IsCanceled);
                await Assert.ThrowsAnyAsync<OperationCanceledException>(() => device.ReadTimestampAsync(canceled));
                Assert.True(peer.Receive(100) == null, "nothing was sent");
            }
        }

        [Fact]
        public async Task CanceledBeforeItsTurnItSendsNothing()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(400))
            using (var cancel = new CancellationTokenSource())
            {
                Task<Timestamp> first = device.ReadTimestampAsync();
                Task second = device.WriteAsync(new[] { new Item(0x10, 2, 1) }, true, cancel.Token);
                Assert.Equal(Timestamp, Command(peer.Receive(2000)));
                cancel.Cancel();
                var e = await Assert.ThrowsAnyAsync<OperationCanceledException>(() => second);
                Assert.Equal(cancel.Token, e.CancellationToken);
                Assert.False(first.IsCompleted, "the call under way goes on");
                Assert.Equal(16, (await Assert.ThrowsAsync<OlvadiException>(() => first)).Code);
                Assert.True(peer.Receive(300) == null, "the canceled write was never sent");
            }
        }

#if !OLVADI_NETSTANDARD
        [Fact]
        public async Task AValueTaskCanceledBeforeItsTurnSendsNothing()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(400))
            using (var cancel = new CancellationTokenSource())
            {
                ValueTask<Timestamp> first = device.ReadTimestampValueTaskAsync();
                ValueTask second = device.WriteValueTaskAsync(new[] { new Item(0x10, 2, 1) }, true, cancel.Token);
                Assert.Equal(Timestamp, Command(peer.Receive(2000)));
                cancel.Cancel();
                var e = await Assert.ThrowsAnyAsync<OperationCanceledException>(async () => await second);
                Assert.Equal(cancel.Token, e.CancellationToken);
                Assert.False(first.IsCompleted, "the call under way goes on");
                Assert.Equal(16, (await Assert.ThrowsAsync<OlvadiException>(async () => await first)).Code);
                Assert.True(peer.Receive(300) == null, "the canceled write was never sent");
            }
        }

        // A ValueTask's source serves the Device's next call once its result
        // is taken and the worker has let go of it: an await of the old
        // ValueTask then fails, and never gives the next call's result. (Until
        // the worker lets go, which on a busy machine may come after the
        // caller's next call, the old ValueTask still gives its own result.)
        [Fact]
        public async Task AValueTaskAwaitedAgainAfterItsResultWasTakenFails()
        {
            using (Simulator simulator = Simulator.WithSampleValues())
            using (Device device = simulator.Open())
            {
                int failed = 0;
                for (int round = 0; round < 50; ++round)
                {
                    ValueTask<Timestamp> first = device.ReadTimestampValueTaskAsync();
                    Timestamp own = await first;
                    var items = new[] { new Item(0x10, 2) };
                    ValueTask next = device.ReadValueTaskAsync(items);
                    await Task.Delay(1);
                    Func<Timestamp> again = () => first.GetAwaiter().GetResult();
                    try
                    {
                        Assert.Equal(own, again());
                    }
                    catch (InvalidOperationException)
                    {
                        ++failed;
                    }
                    await next;
                    Assert.Equal(1234u, items[0].Number);
                }
                Assert.True(failed > 0, "an old ValueTask was never refused");
            }
        }
#endif

        // The continuations of every kind of call run on the thread pool,
        // never on the Device's worker, which would otherwise wait for them
        // before the Device's next call.
        [Fact]
        public async Task ContinuationsNeverRunOnTheWorker()
        {
            using (Simulator simulator = Simulator.WithSampleValues())
            using (Device device = simulator.Open())
            {
                List<string> seen = await ContinuationThreads(device);
                Assert.Equal(20 * (Is.NetStandard ? 2 : 5), seen.Count);
                Assert.DoesNotContain("olvadi device", seen);
                Assert.DoesNotContain("not a pool thread", seen);
            }
        }

        // The names of the threads that each call's continuation ran on.
        private static async Task<List<string>> ContinuationThreads(Device device)
        {
            var items = new[] { new Item(0x10, 2) };
            var seen = new List<string>();
            // A call that has ended before it is awaited goes on on the
            // awaiting thread, the test's own for the first call.
            int caller = Environment.CurrentManagedThreadId;
            void See()
            {
                Thread now = Thread.CurrentThread;
                seen.Add(now.ManagedThreadId == caller ? "the caller"
                         : now.IsThreadPoolThread ? now.Name ?? "" : "not a pool thread");
            }
            for (int round = 0; round < 20; ++round)
            {
                await device.ReadAsync(items).ConfigureAwait(false);
                See();
                await device.ReadTimestampAsync().ConfigureAwait(false);
                See();
#if !OLVADI_NETSTANDARD
                await device.ReadValueTaskAsync(items).ConfigureAwait(false);
                See();
                await device.WriteValueTaskAsync(items).ConfigureAwait(false);
                See();
                await device.ReadTimestampValueTaskAsync().ConfigureAwait(false);
                See();
#endif
            }
            return seen;
        }

        // A worker thread that cannot be started (no memory for its stack,
        // say) fails the call that wanted it, with nothing sent, instead of
        // leaving it waiting; the Device's next call starts a thread again.
        [Fact]
        public async Task AWorkerThatCannotStartFailsItsCallsClearly()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(300))
            {
                device.Worker.StartThread = thread => throw new OutOfMemoryException("no stack for the thread");
                Task read = device.ReadAsync(new[] { new Item(0x10, 2) });
                var e = await Assert.ThrowsAsync<InvalidOperationException>(() => read);
                Assert.Contains("worker thread could not be started", e.Message, StringComparison.Ordinal);
                Assert.Contains("no stack for the thread", e.Message, StringComparison.Ordinal);
                Assert.IsType<OutOfMemoryException>(e.InnerException);
#if !OLVADI_NETSTANDARD
                await Assert.ThrowsAsync<InvalidOperationException>(async () => await device.ReadTimestampValueTaskAsync());
#endif
                Assert.True(peer.Receive(100) == null, "nothing was sent");

                device.Worker.StartThread = null;
                Task<Timestamp> time = device.ReadTimestampAsync();
                byte[] request = peer.Receive(2000);
                Assert.Equal(Timestamp, Command(request));
                peer.Reply(request, 0, 0, 0, 3, 0, 0, 0, 4);
                Assert.Equal(new Timestamp(3, 4), await time);
            }
        }

        // Canceled while the library waits for the reply: the task ends at
        // once; the call runs on, and when its reply comes it changes nothing.
        [Fact]
        public async Task CanceledUnderWayItEndsAtOnceAndItsOutcomeIsDropped()
        {
            const uint timeoutMs = 3000;
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(timeoutMs))
            using (var cancel = new CancellationTokenSource())
            {
                var items = new[] { new Item(0x10, 2, 0x1111) };
                Task read = device.ReadAsync(items, cancel.Token);
                Task<Timestamp> next = device.ReadTimestampAsync();
                byte[] request = peer.Receive(2000);
                Assert.Equal(Read, Command(request));

                var clock = Stopwatch.StartNew();
                cancel.Cancel();
                await Assert.ThrowsAnyAsync<OperationCanceledException>(() => read);
                Assert.True(clock.ElapsedMilliseconds < timeoutMs / 2,
                            "canceled after " + clock.ElapsedMilliseconds + " ms");
                Assert.True(peer.Receive(200) == null, "the next call waits for the canceled one to end");

                // The late reply completes the library's call, which is dropped.
                peer.Reply(request, 0x22, 0x22);
                request = peer.Receive(2000);
                Assert.Equal(Timestamp, Command(request));
                peer.Reply(request, 0, 0, 0, 1, 0, 0, 0, 2);
                Assert.Equal(new Timestamp(1, 2), await next);
                Assert.Equal(0x1111u, items[0].Number);
            }
        }

        // Every device waits for its reply or its timeout in parallel with the
        // others: half of them answer, half are silent, and all are done in
        // about one timeout, not fifty. The tasks are watched from this thread,
        // not awaited: what is measured is when the library completes them,
        // whatever the test runner leaves of the thread pool for continuations.
        // All on one port, device i on 127.0.36.(i+1).
        [Fact]
        public async Task AHundredDevicesHalfOfThemSilent()
        {
            const int devices = 100;
            const uint timeoutMs = 300;
            List<ScriptedPeer> peers = OnePort.Start(OnePort.Addresses("127.0.36.", 1, devices),
                                                     (address, port) => new ScriptedPeer(address, port));
            var opened = new List<Device>();
            using (var stop = new CancellationTokenSource())
            {
                Thread answering = null;
                try
                {
                    foreach (ScriptedPeer peer in peers)
                        opened.Add(peer.Open(timeoutMs));
                    List<ScriptedPeer> answerers = peers.Where((_, i) => i % 2 == 0).ToList();
                    answering = new Thread(() => AnswerTimestamps(answerers, stop.Token)) { IsBackground = true };
                    answering.Start();

                    var clock = Stopwatch.StartNew();
                    Task<Timestamp>[] reads = opened.Select(d => d.ReadTimestampAsync()).ToArray();
                    long posted = clock.ElapsedMilliseconds;
                    while (!reads.All(t => t.IsCompleted) && clock.ElapsedMilliseconds < 20 * timeoutMs)
                        Thread.Sleep(2);
                    clock.Stop();
                    output.WriteLine(devices + " devices on one port (" + peers[0].Port + "), half silent, timeout " +
                                     timeoutMs + " ms: all done in " + clock.ElapsedMilliseconds +
                                     " ms (the calls made in " + posted + " ms)");
                    for (int i = 0; i < devices; ++i)
                    {
                        Assert.True(reads[i].IsCompleted, "device " + i + " not done");
                        if (i % 2 == 0)
                            Assert.Equal(new Timestamp((uint)i, 7), await reads[i]);
                        else
                            Assert.Equal(16, Assert.IsType<OlvadiException>(reads[i].Exception.InnerException).Code);
                    }
                    // One timeout, and slack for a busy 2-core machine starting a
                    // hundred workers (1.2 s seen there); serial would be 50 timeouts.
                    Assert.InRange(clock.ElapsedMilliseconds, timeoutMs - 10, 8 * timeoutMs);
                }
                finally
                {
                    stop.Cancel();
                    answering?.Join();
                    foreach (Device device in opened)
                        device.Dispose();
                    foreach (ScriptedPeer peer in peers)
                        peer.Dispose();
                }
            }
        }

        // Answers each timestamp request with the peer's index and 7.
        private static void AnswerTimestamps(List<ScriptedPeer> peers, CancellationToken stop)
        {
            var index = new Dictionary<Socket, int>();
            for (int i = 0; i < peers.Count; ++i)
                index[peers[i].Socket] = i;
            while (!stop.IsCancellationRequested)
            {
                var ready = peers.Select(p => p.Socket).ToList();
                Socket.Select(ready, null, null, 50 * 1000);
                foreach (Socket socket in ready)
                {
                    ScriptedPeer peer = peers[index[socket]];
                    byte[] request = peer.Receive(1000);
                    if (request == null)
                        continue;
                    uint first = (uint)(2 * index[socket]);
                    peer.Reply(request, 0, 0, (byte)(first >> 8), (byte)first, 0, 0, 0, 7);
                }
            }
        }
    }
}
