// The package's asynchronous reads beside a hand-written client of the
// protocol over Socket with async/await, in one process, in alternating
// turns:
//
// - 16 simulators on one port (127.0.44.1 to .16, each with values of its
//   own), one await loop per device, every value checked: reads per second,
//   CPU, context switches and bytes allocated per read, for the package's
//   ReadValueTaskAsync, its ReadAsync (a Task per call) and the hand-written
//   client;
// - one device, one read at a time: p50 and CPU per read;
// - resident memory per open idle Device beyond the library's handle, and
//   after one call each.
//
// The hand-written client is what a user would write in twenty lines: a
// connected UDP socket per device, the request encoded once (doc/protocol.md)
// with its sequence byte set per call, SendAsync and ReceiveAsync on
// Memory<byte> (no allocation per call), and the reply checked as the library
// checks it (markers, sequence, reply flag, command, length) before its
// values are. It has no timeout: on the loopback nothing is lost, and a
// reply that never came would hold its turn for ever (the benchmark would
// hang, not lie).
//
//   Olvadi.Bench fleet [--pairs N] [--turn SECONDS] [--sim PATH] [--cases fleet,one,memory]
//
// CPU and context switches are getrusage(RUSAGE_SELF) of this process (all
// its threads; the simulators are processes of their own), bytes allocated
// GC.GetTotalAllocatedBytes(true) (every thread's, the workers' too).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Olvadi;

internal static class FleetRatio
{
    private const int Devices = 16;
    private const string Prefix = "127.0.44.";

    private static uint U16(int i) => 0x1000u + (uint)i;
    private static uint U32(int i) => 0xA5000000u + (uint)i * 0x10101u;
    private static uint U8(int i) => (uint)(i * 7 + 1) & 0xFF;

    internal static int Run(string root, string[] args)
    {
        int pairs = 8;
        string cases = "fleet,one,memory";
        double turn = 0.5;
        string sim = Path.Combine(root, "build", "default", "tools", "sim", "olvadi-sim");
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            switch (args[i])
            {
                case "--pairs": pairs = int.Parse(args[i + 1]); break;
                case "--turn": turn = double.Parse(args[i + 1], System.Globalization.CultureInfo.InvariantCulture); break;
                case "--sim": sim = args[i + 1]; break;
                case "--cases": cases = args[i + 1]; break;
                default: Console.Error.WriteLine("fleet: unknown option " + args[i]); return 2;
            }
        }
        string directory = Path.Combine(Path.GetTempPath(), "olvadi-fleet-" + Environment.ProcessId);
        Directory.CreateDirectory(directory);
        List<Process> sims = null;
        var devices = new List<Device>();
        var sockets = new List<Socket>();
        try
        {
            ushort port = StartSimulators(sim, directory, out sims);
            for (int i = 0; i < Devices; ++i)
            {
                devices.Add(Device.Open(Prefix + (i + 1), port, 1000));
                var socket = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
                socket.Connect(new IPEndPoint(IPAddress.Parse(Prefix + (i + 1)), port));
                sockets.Add(socket);
            }
            Console.WriteLine("C# package beside a hand-written Socket client: " + Devices + " olvadi-sim on one port (" +
                              port + "), one await loop per device, " + pairs + " pairs of " + turn + " s turns, " +
                              Environment.ProcessorCount + " cores for the process");
            bool ok = true;
            if (cases.Contains("fleet", StringComparison.Ordinal))
                ok &= Fleet(devices, sockets, pairs, turn);
            if (cases.Contains("one", StringComparison.Ordinal))
                ok &= OneDevice(devices[0], sockets[0], pairs);
            foreach (Socket s in sockets)
                s.Dispose();
            sockets.Clear();
            foreach (Device d in devices)
                d.Dispose();
            devices.Clear();
            if (cases.Contains("memory", StringComparison.Ordinal))
                Memory(port);
            return ok ? 0 : 1;
        }
        finally
        {
            foreach (Socket s in sockets)
                s.Dispose();
            foreach (Device d in devices)
                d.Dispose();
            if (sims != null)
            {
                foreach (Process p in sims)
                {
                    p.Kill();
                    p.WaitForExit();
                    p.Dispose();
                }
            }
            Directory.Delete(directory, true);
        }
    }

    // The arms' counts over all their turns.
    private sealed class Arm
    {
        public readonly string Name;
        public long Reads, Ticks, CpuUs, Switches, Bytes;
        public readonly List<double> Latencies = new List<double>(1 << 16);

        public Arm(string name)
        {
            Name = name;
        }

        public double ReadsPerSecond => Reads / (Ticks / (double)Stopwatch.Frequency);
        public double CpuUsPerRead => (double)CpuUs / Reads;
        public double SwitchesPerRead => (double)Switches / Reads;
        public double BytesPerRead => (double)Bytes / Reads;

        public double P50()
        {
            List<double> sorted = Latencies.OrderBy(x => x).ToList();
            return sorted[sorted.Count / 2];
        }
    }

    private static void Measure(Arm arm, Func<long> turn)
    {
        GC.Collect();
        Usage before = Usage.Now();
        long bytes = GC.GetTotalAllocatedBytes(true);
        long start = Stopwatch.GetTimestamp();
        long reads = turn();
        long ticks = Stopwatch.GetTimestamp() - start;
        long allocated = GC.GetTotalAllocatedBytes(true) - bytes;
        Usage after = Usage.Now();
        arm.Reads += reads;
        arm.Ticks += ticks;
        arm.CpuUs += after.CpuUs - before.CpuUs;
        arm.Switches += after.Switches - before.Switches;
        arm.Bytes += allocated;
    }

    private static bool Fleet(List<Device> devices, List<Socket> sockets, int pairs, double seconds)
    {
        var items = devices.Select(_ => new[] { new Item(0x10, 2), new Item(0x11, 4), new Item(0x12, 1) }).ToArray();
        var hand = sockets.Select((s, i) => new HandClient(s, i)).ToArray();
        long wrong = 0;
        long Until() => Stopwatch.GetTimestamp() + (long)(seconds * Stopwatch.Frequency);

        async Task<long> PackageLoop(int i, long until, bool valueTask)
        {
            long n = 0;
            Device device = devices[i];
            Item[] mine = items[i];
            while (Stopwatch.GetTimestamp() < until)
            {
                if (valueTask)
                    await device.ReadValueTaskAsync(mine).ConfigureAwait(false);
                else
                    await device.ReadAsync(mine).ConfigureAwait(false);
                if (mine[0].Number != U16(i) || mine[1].Number != U32(i) || mine[2].Number != U8(i))
                    Interlocked.Increment(ref wrong);
                ++n;
            }
            return n;
        }
        long RunPackage(bool valueTask)
        {
            long until = Until();
            Task<long>[] loops = Enumerable.Range(0, devices.Count).Select(i => PackageLoop(i, until, valueTask)).ToArray();
            return Task.WhenAll(loops).GetAwaiter().GetResult().Sum();
        }
        long RunHand()
        {
            long until = Until();
            Task<long>[] loops = hand.Select(h => h.Loop(until)).ToArray();
            return Task.WhenAll(loops).GetAwaiter().GetResult().Sum();
        }

        var valueTasks = new Arm("package ReadValueTaskAsync");
        var tasks = new Arm("package ReadAsync (Task)");
        var written = new Arm("hand-written Socket client");
        var turns = new (Arm Arm, Func<long> Turn)[]
        {
            (valueTasks, () => RunPackage(true)), (written, RunHand), (tasks, () => RunPackage(false)),
        };
        // Warm: the methods compiled at their last tier, the workers started, the jobs made.
        foreach (var t in turns)
            Measure(new Arm("warm"), t.Turn);
        for (int pair = 0; pair < pairs; ++pair)
        {
            for (int k = 0; k < turns.Length; ++k)
            {
                var t = turns[pair % 2 == 0 ? k : turns.Length - 1 - k];
                Measure(t.Arm, t.Turn);
            }
        }
        long handWrong = hand.Sum(h => h.Wrong);
        Console.WriteLine($"{"16 devices",-28} {"reads/s",10} {"CPU us/read",12} {"switches/read",14} {"bytes/read",11}");
        foreach (Arm a in new[] { valueTasks, tasks, written })
            Console.WriteLine($"{a.Name,-28} {a.ReadsPerSecond,10:F0} {a.CpuUsPerRead,12:F2} {a.SwitchesPerRead,14:F2} {a.BytesPerRead,11:F1}");
        double rate = valueTasks.ReadsPerSecond / written.ReadsPerSecond;
        double cpu = valueTasks.CpuUsPerRead / written.CpuUsPerRead;
        Console.WriteLine($"ratio reads/s package/hand-written {rate:F2} (at least 1: {(rate >= 1 ? "yes" : "NO")}); " +
                          $"CPU per read {cpu:F2} (at most 1: {(cpu <= 1 ? "yes" : "NO")}); Task arm {tasks.ReadsPerSecond / written.ReadsPerSecond:F2} " +
                          $"and {tasks.CpuUsPerRead / written.CpuUsPerRead:F2}");
        Console.WriteLine("values checked: " + (valueTasks.Reads + tasks.Reads + written.Reads) + " reads, " +
                          (wrong + handWrong) + " wrong");
        return wrong + handWrong == 0;
    }

    private static bool OneDevice(Device device, Socket socket, int pairs)
    {
        const int reads = 2000;
        var items = new[] { new Item(0x10, 2), new Item(0x11, 4), new Item(0x12, 1) };
        var hand = new HandClient(socket, 0);
        long wrong = 0;
        var package = new Arm("package ReadValueTaskAsync");
        var written = new Arm("hand-written Socket client");
        var sync = new Arm("package Read (synchronous)");
        long SyncTurn(List<double> latencies)
        {
            for (int n = 0; n < reads; ++n)
            {
                long start = Stopwatch.GetTimestamp();
                device.Read(items);
                latencies?.Add((Stopwatch.GetTimestamp() - start) * 1e6 / Stopwatch.Frequency);
            }
            return reads;
        }
        async Task<long> PackageTurn(List<double> latencies)
        {
            for (int n = 0; n < reads; ++n)
            {
                long start = Stopwatch.GetTimestamp();
                await device.ReadValueTaskAsync(items).ConfigureAwait(false);
                latencies?.Add((Stopwatch.GetTimestamp() - start) * 1e6 / Stopwatch.Frequency);
                if (items[0].Number != U16(0) || items[1].Number != U32(0) || items[2].Number != U8(0))
                    ++wrong;
            }
            return reads;
        }
        async Task<long> HandTurn(List<double> latencies)
        {
            for (int n = 0; n < reads; ++n)
            {
                long start = Stopwatch.GetTimestamp();
                await hand.ReadOnce().ConfigureAwait(false);
                latencies?.Add((Stopwatch.GetTimestamp() - start) * 1e6 / Stopwatch.Frequency);
            }
            return reads;
        }
        Measure(new Arm("warm"), () => PackageTurn(null).GetAwaiter().GetResult());
        Measure(new Arm("warm"), () => HandTurn(null).GetAwaiter().GetResult());
        for (int pair = 0; pair < pairs; ++pair)
        {
            var order = new (Arm Arm, Func<List<double>, Task<long>> Turn)[]
            {
                (package, PackageTurn), (written, HandTurn), (sync, l => Task.FromResult(SyncTurn(l))),
            };
            if (pair % 2 == 1)
                Array.Reverse(order);
            foreach (var t in order)
                Measure(t.Arm, () => t.Turn(t.Arm.Latencies).GetAwaiter().GetResult());
        }
        Console.WriteLine($"{"1 device, 1 read at a time",-28} {"p50 us",10} {"CPU us/read",12} {"switches/read",14} {"bytes/read",11}");
        foreach (Arm a in new[] { package, written, sync })
            Console.WriteLine($"{a.Name,-28} {a.P50(),10:F1} {a.CpuUsPerRead,12:F2} {a.SwitchesPerRead,14:F2} {a.BytesPerRead,11:F1}");
        double p50 = package.P50() / written.P50();
        double cpu = package.CpuUsPerRead / written.CpuUsPerRead;
        Console.WriteLine($"ratio p50 package/hand-written {p50:F2} (at most 1.1: {(p50 <= 1.1 ? "yes" : "NO")}); " +
                          $"CPU per read {cpu:F2} (at most 1: {(cpu <= 1 ? "yes" : "NO")}); {wrong + hand.Wrong} wrong");
        return wrong + hand.Wrong == 0;
    }

    // Resident memory per open Device beyond the library's handle: n bare
    // handles, then n Devices more, then one call on each Device (to an
    // address where nothing answers: the call fails at once or times out,
    // and the Device has made its job and its worker has run), measured
    // once the workers have ended (a second idle).
    private static void Memory(ushort port)
    {
        const int n = 500;
        string Address(string first, int i) => "127.0." + (int.Parse(first) + i / 250) + "." + (i % 250 + 1);
        long Rss()
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
            foreach (string line in File.ReadLines("/proc/self/status"))
            {
                if (line.StartsWith("VmRSS:", StringComparison.Ordinal))
                    return long.Parse(line.Substring(6).Trim().Split(' ')[0]) * 1024;
            }
            return 0;
        }
        var handles = new List<IntPtr>();
        var devices = new List<Device>();
        try
        {
            // Once before, so that what the runtime makes for the first Device
            // (its code, the heap's first growth) is not counted per device.
            for (int i = 0; i < 10; ++i)
            {
                using (Device d = Device.Open(Address("50", i), port, 20))
                {
                    try
                    {
                        d.ReadTimestamp();
                    }
                    catch (OlvadiException)
                    {
                    }
                }
            }
            long start = Rss();
            for (int i = 0; i < n; ++i)
            {
                if (NativeMethods.olvadi_create(out IntPtr h, Address("45", i), port, 20) != 0)
                    throw new InvalidOperationException("olvadi_create failed");
                handles.Add(h);
            }
            long withHandles = Rss();
            long heap = GC.GetTotalMemory(true);
            for (int i = 0; i < n; ++i)
                devices.Add(Device.Open(Address("47", i), port, 20));
            long withDevices = Rss();
            long heapDevices = GC.GetTotalMemory(true) - heap;
            // Bare handles again: the first batch also paid for what the
            // native heap makes once.
            for (int i = 0; i < n; ++i)
            {
                if (NativeMethods.olvadi_create(out IntPtr h, Address("49", i), port, 20) != 0)
                    throw new InvalidOperationException("olvadi_create failed");
                handles.Add(h);
            }
            long withMoreHandles = Rss();
            Task[] calls = devices.Select(d => d.ReadTimestampValueTaskAsync().AsTask()).ToArray();
            try
            {
                Task.WaitAll(calls);
            }
            catch (AggregateException)
            {
                // No device there: each call fails, which is all it had to do.
            }
            Thread.Sleep(1500);
            long afterCalls = Rss();
            long heapCalled = GC.GetTotalMemory(true) - heap;
            double handle = (withMoreHandles - withDevices) / (double)n / 1024;
            double device = (withDevices - withHandles) / (double)n / 1024;
            double called = (afterCalls - withMoreHandles + withDevices - withHandles) / (double)n / 1024;
            Console.WriteLine($"resident memory: {handle:F1} KiB per bare library handle (the first {n}: " +
                              $"{(withHandles - start) / (double)n / 1024:F1}); per open idle Device " +
                              $"{device:F1} KiB with its handle, {device - handle:F1} KiB beyond it (at most 64: " +
                              $"{(device - handle <= 64 ? "yes" : "NO")}); after one call each {called - handle:F1} KiB beyond it " +
                              $"(at most 64: {(called - handle <= 64 ? "yes" : "NO")}); {n} of each; managed heap per Device " +
                              $"{heapDevices / n} bytes, {heapCalled / n} after its call");
        }
        finally
        {
            foreach (Device d in devices)
                d.Dispose();
            foreach (IntPtr h in handles)
                _ = NativeMethods.olvadi_destroy(h);
        }
    }

    // The hand-written client of one device: 3 items, 0x10 (2 bytes), 0x11
    // (4) and 0x12 (1), in one values read.
    private sealed class HandClient
    {
        private const int RequestLength = 10 + 3 * 8;
        private const int ReplyLength = 10 + 2 + 4 + 1;

        private readonly Socket socket;
        private readonly int index;
        private readonly byte[] request = new byte[RequestLength];
        private readonly byte[] reply = new byte[2048];
        private byte sequence;

        public long Wrong;

        public HandClient(Socket socket, int index)
        {
            this.socket = socket;
            this.index = index;
            byte[] r = request;
            r[0] = 0xF0; r[1] = 0x5A; r[2] = 0; r[3] = RequestLength;
            r[4] = 0x83; r[5] = 0x12; // values read, low byte first
            r[7] = 0; // a reply is wanted
            Entry(r, 8, 0x10, 2);
            Entry(r, 16, 0x11, 4);
            Entry(r, 24, 0x12, 1);
            r[RequestLength - 2] = 0xA5; r[RequestLength - 1] = 0x0F;
        }

        private static void Entry(byte[] frame, int at, uint id, ushort length)
        {
            frame[at] = (byte)(id >> 24); frame[at + 1] = (byte)(id >> 16); frame[at + 2] = (byte)(id >> 8); frame[at + 3] = (byte)id;
            frame[at + 4] = (byte)(length >> 8); frame[at + 5] = (byte)length;
        }

        public async Task<long> Loop(long until)
        {
            long n = 0;
            while (Stopwatch.GetTimestamp() < until)
            {
                await ReadOnce().ConfigureAwait(false);
                ++n;
            }
            return n;
        }

        public async ValueTask ReadOnce()
        {
            byte seq = sequence++;
            request[6] = seq;
            await socket.SendAsync(request.AsMemory(), SocketFlags.None).ConfigureAwait(false);
            while (true)
            {
                int length = await socket.ReceiveAsync(reply.AsMemory(), SocketFlags.None).ConfigureAwait(false);
                byte[] f = reply;
                if (length < 10 || f[0] != 0xF0 || f[1] != 0x5A || f[length - 2] != 0xA5 || f[length - 1] != 0x0F)
                {
                    ++Wrong;
                    return;
                }
                if (f[6] != seq)
                    continue; // a late reply to an earlier request
                if ((f[5] & 0x40) == 0 || (f[5] & 0x3F) != 0x12 || f[4] != 0x83 || length != ReplyLength)
                {
                    ++Wrong;
                    return;
                }
                uint u16 = (uint)(f[8] << 8 | f[9]);
                uint u32 = (uint)(f[10] << 24 | f[11] << 16 | f[12] << 8 | f[13]);
                uint u8 = f[14];
                if (u16 != U16(index) || u32 != U32(index) || u8 != U8(index))
                    ++Wrong;
                return;
            }
        }
    }

    private static ushort StartSimulators(string program, string directory, out List<Process> started)
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            var sims = new List<Process>();
            ushort port = 0;
            bool ok = true;
            for (int i = 0; i < Devices && ok; ++i)
            {
                string file = Path.Combine(directory, "device-" + i + ".txt");
                File.WriteAllText(file, string.Format(System.Globalization.CultureInfo.InvariantCulture,
                                                      "0x10 0x2 {0:x4}\n0x11 0x4 {1:x8}\n0x12 0x1 {2:x2}\n", U16(i), U32(i), U8(i)));
                var start = new ProcessStartInfo(program)
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                    RedirectStandardError = true,
                };
                foreach (string word in new[] { "--address", Prefix + (i + 1), "--port", port.ToString(), "--values", file })
                    start.ArgumentList.Add(word);
                Process process = Process.Start(start)!;
                string line = process.StandardOutput.ReadLine() ?? "";
                int colon = line.LastIndexOf(':');
                if (!line.StartsWith("listening on ", StringComparison.Ordinal) || colon < 0)
                {
                    process.WaitForExit();
                    process.Dispose();
                    ok = false;
                    break;
                }
                sims.Add(process);
                port = ushort.Parse(line.Substring(colon + 1));
                if (i == 0)
                {
                    // The library's side of the port, on 127.0.0.1, must be free too.
                    try
                    {
                        Device.Open(Prefix + 1, port, 100).Dispose();
                    }
                    catch (OlvadiException e) when (e.Code == 15)
                    {
                        ok = false;
                    }
                }
            }
            if (ok)
            {
                started = sims;
                return port;
            }
            foreach (Process p in sims)
            {
                p.Kill();
                p.WaitForExit();
                p.Dispose();
            }
        }
        throw new InvalidOperationException("no port free for " + Devices + " simulators");
    }

    // getrusage(RUSAGE_SELF): CPU time and context switches of every thread
    // of the process, also of those that have ended.
    private readonly struct Usage
    {
        public readonly long CpuUs;
        public readonly long Switches;

        private Usage(long cpuUs, long switches)
        {
            CpuUs = cpuUs;
            Switches = switches;
        }

        [StructLayout(LayoutKind.Sequential)]
        private struct RUsage
        {
            public long UtimeSec, UtimeUsec, StimeSec, StimeUsec;
            public long MaxRss, IxRss, IdRss, IsRss, MinFlt, MajFlt, NSwap, InBlock, OuBlock, MsgSnd, MsgRcv, NSignals, NVcsw, NIvcsw;
        }

        [DllImport("libc", SetLastError = true)]
        private static extern int getrusage(int who, out RUsage usage);

        public static Usage Now()
        {
            if (getrusage(0, out RUsage u) != 0)
                throw new InvalidOperationException("getrusage failed");
            return new Usage(u.UtimeSec * 1000000 + u.UtimeUsec + u.StimeSec * 1000000 + u.StimeUsec, u.NVcsw + u.NIvcsw);
        }
    }
}
