using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;
using Xunit;
using Xunit.Abstractions;

namespace Olvadi.Tests
{
    // Run alone, after the other tests, so that their timing does not suffer
    // from this load, nor this load from theirs.
    [CollectionDefinition("stress", DisableParallelization = true)]
    public class StressRun : ICollectionFixture<StressSims>
    {
    }

    // Count simulators, i on 127.0.32.(i+1), each with values of its own,
    // and Silent peers that never answer on 127.0.32.101 on: all on one port.
    public sealed class StressSims : IDisposable
    {
        public const int Count = 24;
        public const int Silent = 4;

        private readonly List<IOnePortDevice> devices;
        private readonly string directory;

        public StressSims()
        {
            directory = Path.Combine(Path.GetTempPath(), "olvadi-stress-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(directory);
            List<string> addresses = OnePort.Addresses("127.0.32.", 1, Count);
            addresses.AddRange(OnePort.Addresses("127.0.32.", 101, Silent));
            devices = OnePort.Start(addresses, Launch);
            Port = devices[0].Port;
            for (int i = 0; i < Count; ++i)
                Endpoints.Add((addresses[i], Port));
        }

        public ushort Port { get; }

        public List<(string Address, ushort Port)> Endpoints { get; } = new List<(string, ushort)>();

        internal IEnumerable<ScriptedPeer> SilentPeers
        {
            get { return devices.Skip(Count).Cast<ScriptedPeer>(); }
        }

        // The last value written to each device's 0x40 (never written, it reads as 0).
        public uint[] Written { get; } = new uint[Count];

        public static uint U16(int i)
        {
            return 0x1000u + (uint)i;
        }

        public static uint U32(int i)
        {
            return 0xA5000000u + (uint)i * 0x10101u;
        }

        public static byte[] Bytes(int i)
        {
            return new[] { (byte)i, (byte)(i ^ 0xFF), (byte)0x20, (byte)i, (byte)0x5A, (byte)(i + 1), (byte)0xC3, (byte)i };
        }

        private sealed class SimProcess : IOnePortDevice
        {
            public Process Process;

            public ushort Port { get; set; }

            public void Dispose()
            {
                Process.Kill();
                Process.WaitForExit();
                Process.Dispose();
            }
        }

        private IOnePortDevice Launch(string address, ushort port)
        {
            int n = int.Parse(address.Substring(address.LastIndexOf('.') + 1));
            if (n > 100)
                return new ScriptedPeer(address, port);
            int i = n - 1;
            string file = Path.Combine(directory, "device-" + i + ".txt");
            File.WriteAllText(file, string.Format("0x10 0x2 {0:x4}\n0x11 0x4 {1:x8}\n0x20 0x8 {2}\n", U16(i), U32(i),
                                                  Convert.ToHexString(Bytes(i))));
            var start = new ProcessStartInfo(Paths.Simulator)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = false,
            };
            foreach (string argument in new[] { "--address", address, "--port", port.ToString(), "--values", file })
                start.ArgumentList.Add(argument);
            var sim = new SimProcess { Process = Process.Start(start) };
            string line = sim.Process.StandardOutput.ReadLine() ?? "";
            int colon = line.LastIndexOf(':');
            if (line.StartsWith("listening on ", StringComparison.Ordinal) && colon > 0)
                sim.Port = ushort.Parse(line.Substring(colon + 1));
            if (sim.Port == 0)
            {
                sim.Process.WaitForExit();
                sim.Process.Dispose();
                throw new PortTakenException("olvadi-sim could not have " + address + ":" + port);
            }
            return sim;
        }

        public void Dispose()
        {
            devices.ForEach(d => d.Dispose());
            Directory.Delete(directory, true);
        }
    }

    // Many Devices at once, at volume, every result checked against the
    // device it came from: the asynchronous calls (each Device's worker
    // thread, handed each call as a DeviceJob), synchronous calls from
    // several threads on one Device, and both at once. A result handed to
    // the wrong call shows as a wrong value, or as a failure. Each case runs
    // for Seconds (OLVADI_STRESS_SECONDS to change it) whatever the machine,
    // and prints how many calls it made.
    [Collection("stress")]
    public class StressTests
    {
        private static readonly double Seconds =
            double.TryParse(Environment.GetEnvironmentVariable("OLVADI_STRESS_SECONDS"), out double s) ? s : 2.0;

        private readonly StressSims sims;
        private readonly ITestOutputHelper output;

        public StressTests(StressSims sims, ITestOutputHelper output)
        {
            this.sims = sims;
            this.output = output;
        }

        private sealed class Tally
        {
            public long Reads, Writes, Timestamps, Timeouts, Canceled, Wrong;
            public readonly ConcurrentDictionary<string, int> Failures = new ConcurrentDictionary<string, int>();
            public readonly ConcurrentQueue<string> Examples = new ConcurrentQueue<string>();

            public void Mistake(string what)
            {
                Interlocked.Increment(ref Wrong);
                if (Examples.Count < 5)
                    Examples.Enqueue(what);
            }

            public void Fail(string what, Exception e)
            {
                string key = e is OlvadiException o ? "code " + o.Code : e.GetType().Name;
                Failures.AddOrUpdate(key, 1, (_, n) => n + 1);
                if (Examples.Count < 5)
                    Examples.Enqueue(what + ": " + e.Message);
            }
        }

        private static long Until()
        {
            return Stopwatch.GetTimestamp() + (long)(Seconds * Stopwatch.Frequency);
        }

        private static Item[] ReadItems(bool withWritten)
        {
            var items = new List<Item> { new Item(0x10, 2), new Item(0x11, 4), new Item(0x20, 8) };
            if (withWritten)
                items.Add(new Item(0x40, 4));
            return items.ToArray();
        }

        // Whether the items hold device i's values; 0x40, when read, is the
        // value last written (writer) or one of device i's (its index on top).
        private void Check(Item[] items, int i, bool writer, Tally tally)
        {
            bool right = items[0].Number == StressSims.U16(i) && items[1].Number == StressSims.U32(i) &&
                         items[2].Bytes != null && items[2].Bytes.SequenceEqual(StressSims.Bytes(i));
            if (right && items.Length > 3)
                right = writer ? items[3].Number == Volatile.Read(ref sims.Written[i]) : items[3].Number >> 24 == (uint)i;
            if (!right)
                tally.Mistake("device " + i + " read " + string.Join(" ", items.Select(x => x.ToString())));
        }

        // Polls device i until `until`: reads of its own values, `depth` calls
        // queued at once; a timestamp every 64 rounds and, from the writer, a
        // write of a value of its own to 0x40 every 16, each read checking 0x40.
        // With valueTasks, through the ValueTask methods, each awaited as it is.
        private async Task Poll(Device device, int i, long until, int depth, bool writer, Tally tally,
                                bool valueTasks = false)
        {
            for (int round = 1; Stopwatch.GetTimestamp() < until; ++round)
            {
                if (writer && round % 16 == 0)
                {
                    uint value = (uint)(i << 24) | (uint)(round & 0xFFFFFF);
                    try
                    {
                        var write = new[] { new Item(0x40, 4, value) };
#if !OLVADI_NETSTANDARD
                        if (valueTasks)
                            await device.WriteValueTaskAsync(write);
                        else
#endif
                            await device.WriteAsync(write);
                        Volatile.Write(ref sims.Written[i], value);
                        Interlocked.Increment(ref tally.Writes);
                    }
                    catch (Exception e)
                    {
                        tally.Fail("write to device " + i, e);
                    }
                }
                if (round % 64 == 0)
                {
                    try
                    {
#if !OLVADI_NETSTANDARD
                        Timestamp time = valueTasks ? await device.ReadTimestampValueTaskAsync()
                                                    : await device.ReadTimestampAsync();
#else
                        Timestamp time = await device.ReadTimestampAsync();
#endif
                        if (time.Second > 999999)
                            tally.Mistake("device " + i + ": timestamp " + time);
                        Interlocked.Increment(ref tally.Timestamps);
                    }
                    catch (Exception e)
                    {
                        tally.Fail("timestamp from device " + i, e);
                    }
                }
                var lists = new Item[depth][];
                var calls = new Task[depth];
#if !OLVADI_NETSTANDARD
                var pending = new ValueTask[depth];
#endif
                for (int k = 0; k < depth; ++k)
                {
                    lists[k] = ReadItems(true);
#if !OLVADI_NETSTANDARD
                    if (valueTasks)
                        pending[k] = device.ReadValueTaskAsync(lists[k]);
                    else
#endif
                        calls[k] = device.ReadAsync(lists[k]);
                }
                for (int k = 0; k < depth; ++k)
                {
                    try
                    {
#if !OLVADI_NETSTANDARD
                        if (valueTasks)
                            await pending[k];
                        else
#endif
                            await calls[k];
                        Interlocked.Increment(ref tally.Reads);
                        Check(lists[k], i, writer, tally);
                    }
                    catch (Exception e)
                    {
                        tally.Fail("read from device " + i, e);
                    }
                }
            }
        }

        // Calls on a silent device until `until`: each times out (16); every
        // third is canceled as soon as it is queued, and then must end
        // canceled with its items untouched.
        private static async Task PollSilent(Device device, long until, Tally tally, bool valueTasks = false)
        {
            for (int n = 0; Stopwatch.GetTimestamp() < until; ++n)
            {
                Item[] items = ReadItems(true);
                using (var cancel = new CancellationTokenSource())
                {
#if !OLVADI_NETSTANDARD
                    Task call = valueTasks ? AsTaskOnce(device.ReadValueTaskAsync(items, cancel.Token))
                                           : device.ReadAsync(items, cancel.Token);
#else
                    Task call = device.ReadAsync(items, cancel.Token);
#endif
                    if (n % 3 == 2)
                        cancel.Cancel();
                    try
                    {
                        await call;
                        tally.Mistake("a silent device answered");
                    }
                    catch (OlvadiException e) when (e.IsTimeout && n % 3 != 2)
                    {
                        Interlocked.Increment(ref tally.Timeouts);
                    }
                    catch (OperationCanceledException) when (n % 3 == 2)
                    {
                        Interlocked.Increment(ref tally.Canceled);
                    }
                    catch (Exception e)
                    {
                        tally.Fail("read from a silent device", e);
                    }
                }
                if (items.Any(x => x.Number != 0 || x.Bytes != null))
                    tally.Mistake("a read that failed changed its items");
            }
        }

#if !OLVADI_NETSTANDARD
        // The ValueTask awaited once, as it is (not through AsTask).
        private static async Task AsTaskOnce(ValueTask call)
        {
            await call;
        }
#endif

        // A read canceled right after it is queued, on a device that answers:
        // either it ends canceled with its items untouched, or it completes
        // with the device's own values.
        private async Task PollCanceling(Device device, int i, long until, Tally tally, bool valueTasks = false)
        {
            while (Stopwatch.GetTimestamp() < until)
            {
                Item[] items = ReadItems(false);
                using (var cancel = new CancellationTokenSource())
                {
#if !OLVADI_NETSTANDARD
                    Task call = valueTasks ? AsTaskOnce(device.ReadValueTaskAsync(items, cancel.Token))
                                           : device.ReadAsync(items, cancel.Token);
#else
                    Task call = device.ReadAsync(items, cancel.Token);
#endif
                    cancel.Cancel();
                    try
                    {
                        await call;
                        Interlocked.Increment(ref tally.Reads);
                        Check(items, i, false, tally);
                    }
                    catch (OperationCanceledException)
                    {
                        Interlocked.Increment(ref tally.Canceled);
                        if (items.Any(x => x.Number != 0 || x.Bytes != null))
                            tally.Mistake("device " + i + ": a canceled read changed its items");
                    }
                    catch (Exception e)
                    {
                        tally.Fail("read from device " + i, e);
                    }
                }
            }
        }

        private void Report(string what, Tally tally, double seconds)
        {
            string failures = tally.Failures.IsEmpty
                ? "none"
                : string.Join(", ", tally.Failures.OrderBy(p => p.Key).Select(p => p.Value + " " + p.Key));
            output.WriteLine("{0}, on one port ({1}): {2} reads, {3} writes, {4} timestamps, {5} timeouts, " +
                             "{6} canceled in {7:F1} s; {8} wrong, failures: {9}", what, sims.Port, tally.Reads,
                             tally.Writes, tally.Timestamps, tally.Timeouts, tally.Canceled, seconds, tally.Wrong,
                             failures);
            foreach (string e in tally.Examples)
                output.WriteLine("  " + e);
            Assert.Equal(0, tally.Wrong);
            Assert.Empty(tally.Failures);
            Assert.True(tally.Reads > 0);
        }

        // The first n devices, each with a value of its own written to 0x40.
        private Device[] Open(int n)
        {
            Device[] opened = sims.Endpoints.Take(n).Select(e => Device.Open(e.Address, e.Port, 5000)).ToArray();
            for (int i = 0; i < n; ++i)
            {
                uint start = (uint)(i << 24);
                opened[i].Write(new[] { new Item(0x40, 4, start) });
                Volatile.Write(ref sims.Written[i], start);
            }
            return opened;
        }

        [Theory]
        [InlineData(1, 1, 3)]
        [InlineData(8, 1, 1)]
        [InlineData(8, 4, 1)]
        [InlineData(StressSims.Count, 1, 1)]
        public async Task AsyncCallsEachGetTheirOwnDevicesValues(int devices, int depth, int tasksPerDevice)
        {
            Device[] opened = Open(devices);
            try
            {
                var tally = new Tally();
                long until = Until();
                var watch = Stopwatch.StartNew();
                await Task.WhenAll(Enumerable.Range(0, devices).SelectMany(i => Enumerable.Range(0, tasksPerDevice)
                    .Select(n => Task.Run(() => Poll(opened[i], i, until, depth, n == 0, tally)))));
                Report(devices + " Devices, " + tasksPerDevice + " task(s) each, " + depth + " call(s) queued at a time",
                       tally, watch.Elapsed.TotalSeconds);
            }
            finally
            {
                foreach (Device d in opened)
                    d.Dispose();
            }
        }

#if !OLVADI_NETSTANDARD
        // The ValueTask methods, on the pooled jobs: 16 answering Devices, two
        // await loops on each (so two jobs of one Device in use at once), one
        // of them with 4 reads queued at a time, reads, writes and timestamps
        // mixed, on every fourth a third loop whose reads are canceled as soon
        // as they are queued (the token against the worker, on jobs that are
        // used again), beside 4 silent Devices whose calls time out or are
        // canceled.
        [Fact]
        public async Task ValueTaskCallsOfSixteenDevicesAndSilentOnesEachGetTheirOwn()
        {
            const int devices = 16;
            Device[] opened = Open(devices);
            var silent = new List<Device>();
            try
            {
                foreach (ScriptedPeer peer in sims.SilentPeers)
                    silent.Add(peer.Open(40));
                var tally = new Tally();
                long until = Until();
                var watch = Stopwatch.StartNew();
                var jobs = new List<Task>();
                for (int i = 0; i < devices; ++i)
                {
                    int d = i;
                    jobs.Add(Task.Run(() => Poll(opened[d], d, until, 1, true, tally, valueTasks: true)));
                    jobs.Add(Task.Run(() => Poll(opened[d], d, until, 4, false, tally, valueTasks: true)));
                    if (d % 4 == 0)
                        jobs.Add(Task.Run(() => PollCanceling(opened[d], d, until, tally, valueTasks: true)));
                }
                jobs.AddRange(silent.Select(d => Task.Run(() => PollSilent(d, until, tally, valueTasks: true))));
                await Task.WhenAll(jobs);
                Report(devices + " Devices through the ValueTask methods, 2 loops each (4 with canceled reads too), " +
                       "and 4 silent Devices at 40 ms",
                       tally, watch.Elapsed.TotalSeconds);
                Assert.True(tally.Timeouts > 0 && tally.Canceled > 0 && tally.Writes > 0 && tally.Timestamps > 0);
            }
            finally
            {
                foreach (Device d in opened.Concat(silent))
                    d.Dispose();
            }
        }
#endif

#if !OLVADI_NETSTANDARD
        // Bytes allocated in the whole process (the worker's and the thread
        // pool's too) per read of a poll of the same items, once warm: none
        // through ReadValueTaskAsync and ReadTimestampValueTaskAsync; the Task
        // of ReadAsync is printed beside it. Run with the stress tests, which
        // run alone, so that no other test allocates meanwhile.
        [Fact]
        public async Task AValueTaskPollAllocatesNothingOnceWarm()
        {
            const int reads = 16000;
            Device device = Open(1)[0];
            try
            {
                var items = new[] { new Item(0x10, 2), new Item(0x11, 4) };
                async Task<long> Measure(Func<Task> poll)
                {
                    await poll().ConfigureAwait(false); // warm: the methods compiled, the jobs made
                    long before = GC.GetTotalAllocatedBytes(true);
                    await poll().ConfigureAwait(false);
                    return GC.GetTotalAllocatedBytes(true) - before;
                }
                long valueTasks = await Measure(async () =>
                {
                    for (int n = 0; n < reads; ++n)
                    {
                        await device.ReadValueTaskAsync(items).ConfigureAwait(false);
                        if (items[0].Number != StressSims.U16(0) || items[1].Number != StressSims.U32(0))
                            throw new InvalidOperationException("read " + items[0] + " " + items[1]);
                        if (n % 16 == 0)
                            await device.ReadTimestampValueTaskAsync().ConfigureAwait(false);
                    }
                });
                long tasks = await Measure(async () =>
                {
                    for (int n = 0; n < reads; ++n)
                        await device.ReadAsync(items).ConfigureAwait(false);
                });
                output.WriteLine("bytes allocated per read: {0:F1} through ReadValueTaskAsync, {1:F1} through ReadAsync " +
                                 "({2} reads each)", (double)valueTasks / reads, (double)tasks / reads, reads);
                // Slack for what the runtime itself allocates meanwhile (a pool thread, a method compiled
                // anew: some 30 KB a run); any object made per call would be 24 bytes or more.
                Assert.InRange((double)valueTasks / reads, 0, 8);
            }
            finally
            {
                device.Dispose();
            }
        }
#endif

        [Fact]
        public async Task SilentDevicesAndCanceledCallsBetweenAnsweredOnes()
        {
            Device[] opened = Open(8);
            var silent = new List<Device>();
            try
            {
                foreach (ScriptedPeer peer in sims.SilentPeers)
                    silent.Add(peer.Open(40));
                var tally = new Tally();
                long until = Until();
                var watch = Stopwatch.StartNew();
                var jobs = new List<Task>();
                for (int i = 0; i < 8; ++i)
                {
                    int d = i;
                    jobs.Add(Task.Run(() => Poll(opened[d], d, until, 1, true, tally)));
                    if (d % 2 == 0)
                        jobs.Add(Task.Run(() => PollCanceling(opened[d], d, until, tally)));
                }
                jobs.AddRange(silent.Select(d => Task.Run(() => PollSilent(d, until, tally))));
                await Task.WhenAll(jobs);
                Report("8 Devices, 4 of them with canceled reads too, and 4 silent Devices at 40 ms", tally,
                       watch.Elapsed.TotalSeconds);
                Assert.True(tally.Timeouts > 0 && tally.Canceled > 0);
            }
            finally
            {
                foreach (Device d in opened.Concat(silent))
                    d.Dispose();
            }
        }

        [Fact]
        public async Task SynchronousCallsFromThreadsAndAsyncCallsOnTheSameDevices()
        {
            // Each of 4 Devices: two threads making synchronous reads, and an
            // await loop writing and reading: the exchange lock and the spare
            // request handed between threads, and the worker beside them.
            Device[] opened = Open(4);
            try
            {
                var tally = new Tally();
                long until = Until();
                var watch = Stopwatch.StartNew();
                var threads = Enumerable.Range(0, 8).Select(n => new Thread(() =>
                {
                    int i = n % 4;
                    while (Stopwatch.GetTimestamp() < until)
                    {
                        Item[] items = ReadItems(true);
                        try
                        {
                            opened[i].Read(items);
                            Interlocked.Increment(ref tally.Reads);
                            Check(items, i, false, tally);
                        }
                        catch (Exception e)
                        {
                            tally.Fail("read from device " + i, e);
                        }
                    }
                })).ToList();
                threads.ForEach(t => t.Start());
                await Task.WhenAll(Enumerable.Range(0, 4).Select(i => Task.Run(() => Poll(opened[i], i, until, 1, true, tally))));
                threads.ForEach(t => t.Join());
                Report("4 Devices, each with 2 threads of synchronous reads and an await loop", tally,
                       watch.Elapsed.TotalSeconds);
            }
            finally
            {
                foreach (Device d in opened)
                    d.Dispose();
            }
        }
    }
}
