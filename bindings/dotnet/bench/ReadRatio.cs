// Device.Read from C# beside olvadi_values_get from C: 3 small items, and
// 8,187 one-byte items (as many as one read frame holds).
//
// Both use the same handle (the Device's own), the same ids and the same
// olvadi-sim process, and take turns in short blocks, each round in the other
// order; a second C arm measured the same way is the control, its ratio to the
// first what the comparison can resolve on the machine at the time. The C arm
// is bindings/python/bench/values_get_loop.c, the loop the Python benchmark
// uses, timed with CLOCK_MONOTONIC, as Stopwatch is on Linux. Times are per
// exchange, medians (p50) and p90 over the blocks; the ratio is of the medians.
//
//   ReadRatio [--exchanges N] [--block B] [--loop PATH] [--sim PATH]
//   ReadRatio fleet ...     the asynchronous calls beside a hand-written
//                           client (FleetRatio.cs)
//
// Defaults: 20000 exchanges of each arm for the small read (a quarter for the
// large one), blocks of 10, and the build in build/default. Olvadi's own
// library is found through the library path (scripts/bench sets it).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using Olvadi;

internal static unsafe class ReadRatio
{
    private static string root = "";

    private static int Main(string[] args)
    {
        root = FindRoot();
        if (args.Length > 0 && args[0] == "fleet")
            return FleetRatio.Run(root, args.Skip(1).ToArray());
        int exchanges = 20000;
        int block = 10;
        string build = Path.Combine(root, "build", "default");
        string loop = Path.Combine(build, "bindings", "python", "libolvadi_py_bench.so");
        string sim = Path.Combine(build, "tools", "sim", "olvadi-sim");
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            switch (args[i])
            {
                case "--exchanges": exchanges = int.Parse(args[i + 1]); break;
                case "--block": block = int.Parse(args[i + 1]); break;
                case "--loop": loop = args[i + 1]; break;
                case "--sim": sim = args[i + 1]; break;
                default: Console.Error.WriteLine("ReadRatio: unknown option " + args[i]); return 2;
            }
        }

        var valuesGet = (delegate* unmanaged[Cdecl]<IntPtr, void*, ushort, uint, ulong*, int>)
            NativeLibrary.GetExport(NativeLibrary.Load(loop), "olvadi_bench_values_get");

        Process simulator = null;
        Device device = null;
        for (int attempt = 0; device == null; ++attempt)
        {
            simulator = StartSimulator(sim, out ushort port);
            try
            {
                device = Device.Open("127.0.0.2", port, 1000);
            }
            catch (OlvadiException e) when (e.Code == 15 && attempt < 20)
            {
                // The library binds the same port number on 127.0.0.1, which
                // another program may hold: the simulator takes another port.
                Stop(simulator);
            }
        }
        try
        {
            using (device)
            {
                Console.WriteLine("C# Device.Read beside C olvadi_values_get: the same handle and olvadi-sim");
                Console.WriteLine("(blocks of " + block + " in alternating order; per exchange; the control is a second C arm)");
                Console.WriteLine($"{"case",-10} {"C p50 us",9} {"C# p50 us",10} {"C p90 us",9} {"C# p90 us",10} {"ratio",7} {"control",8}");
                bool ok = true;
                var small = new[] { new Item(0x10, 2), new Item(0x11, 4), new Item(0x12, 1) };
                ok &= Case("3_small", device, small, new uint[] { 1234, 123456, 42 }, exchanges, block, 1.05, valuesGet);

                const int many = 8187;
                device.Write(Enumerable.Range(0, many).Select(i => new Item((uint)(0x1000 + i), 1, (uint)(i & 0xFF))).ToArray());
                Item[] large = Enumerable.Range(0, many).Select(i => new Item((uint)(0x1000 + i), 1)).ToArray();
                uint[] expected = Enumerable.Range(0, many).Select(i => (uint)(i & 0xFF)).ToArray();
                ok &= Case(many + "x1", device, large, expected, Math.Max(block, exchanges / 4), block, 1.10, valuesGet);
                return ok ? 0 : 1;
            }
        }
        finally
        {
            Stop(simulator);
        }
    }

    private static bool Case(string name, Device device, Item[] items, uint[] expected, int exchanges, int block,
                             double limit, delegate* unmanaged[Cdecl]<IntPtr, void*, ushort, uint, ulong*, int> valuesGet)
    {
        // The C arm's records: the same ids and lengths, on the Device's handle.
        var records = new Record[items.Length];
        for (int i = 0; i < items.Length; ++i)
        {
            records[i].Id = items[i].Id;
            records[i].Length = items[i].Length;
        }
        IntPtr handle = device.Handle.DangerousGetHandle();

        double CSharpBlock()
        {
            long start = Stopwatch.GetTimestamp();
            for (int i = 0; i < block; ++i)
                device.Read(items);
            long took = Stopwatch.GetTimestamp() - start;
            return took * (1e9 / Stopwatch.Frequency) / block;
        }
        double CBlock()
        {
            ulong elapsed;
            int rc;
            fixed (Record* first = records)
                rc = valuesGet(handle, first, (ushort)records.Length, (uint)block, &elapsed);
            if (rc != 0)
                throw new OlvadiException(rc);
            return (double)elapsed / block;
        }

        var arms = new (string Name, Func<double> Run)[] { ("c", CBlock), ("cs", CSharpBlock), ("control", CBlock) };
        var times = arms.ToDictionary(a => a.Name, _ => new List<double>());
        int rounds = Math.Max(1, exchanges / block);
        // Warm up, for at least a second: the runtime compiles a method anew,
        // optimized, only after it has run a while (tiered compilation), and
        // what is measured is a program that has been polling for some time.
        var warming = Stopwatch.StartNew();
        for (int r = 0; r < Math.Max(1, rounds / 20) || warming.ElapsedMilliseconds < 1000; ++r)
        {
            foreach (var arm in arms)
                arm.Run();
        }
        for (int r = 0; r < rounds; ++r)
        {
            for (int a = 0; a < arms.Length; ++a)
            {
                var arm = arms[r % 2 == 0 ? a : arms.Length - 1 - a];
                times[arm.Name].Add(arm.Run());
            }
        }
        for (int i = 0; i < items.Length; ++i)
        {
            if (items[i].Number != expected[i] || records[i].Value != expected[i])
                throw new InvalidOperationException(name + ": item " + i + " read " + items[i].Number + " and " +
                                                    records[i].Value + ", expected " + expected[i]);
        }
        double P(string arm, double q)
        {
            List<double> sorted = times[arm].OrderBy(x => x).ToList();
            return sorted[(int)(q * (sorted.Count - 1))] / 1000;
        }
        double ratio = P("cs", 0.5) / P("c", 0.5);
        double control = P("control", 0.5) / P("c", 0.5);
        Console.WriteLine($"{name,-10} {P("c", 0.5),9:F2} {P("cs", 0.5),10:F2} {P("c", 0.9),9:F2} {P("cs", 0.9),10:F2} " +
                          $"{ratio,7:F3} {control,8:F3}");
        Console.WriteLine($"C#/C ratio {ratio:F3} for {name} (at most {limit:F2}: {(ratio <= limit ? "yes" : "NO")}); " +
                          $"difference {1000 * (P("cs", 0.5) - P("c", 0.5)):F0} ns per read, {rounds * block} reads of each");
        return true;
    }

    private static Process StartSimulator(string program, out ushort port)
    {
        var start = new ProcessStartInfo(program)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        foreach (string word in new[] { "--address", "127.0.0.2", "--port", "0", "--values",
                                        Path.Combine(root, "tools", "sim", "sample-values.txt") })
            start.ArgumentList.Add(word);
        Process process = Process.Start(start)!;
        string line = process.StandardOutput.ReadLine() ?? "";
        const string prefix = "listening on 127.0.0.2:";
        if (!line.StartsWith(prefix, StringComparison.Ordinal))
            throw new InvalidOperationException("olvadi-sim did not start: " + line + process.StandardError.ReadToEnd());
        port = ushort.Parse(line.Substring(prefix.Length));
        return process;
    }

    private static void Stop(Process process)
    {
        process.Kill();
        process.WaitForExit();
        process.Dispose();
    }

    private static string FindRoot()
    {
        string dir = AppContext.BaseDirectory;
        while (dir != null && !File.Exists(Path.Combine(dir, "include", "olvadi.h")))
            dir = Path.GetDirectoryName(dir);
        return dir ?? throw new InvalidOperationException("no include/olvadi.h above the benchmark");
    }

    // olvadi_value, for the C arm.
    [StructLayout(LayoutKind.Explicit)]
    private struct Record
    {
        [FieldOffset(0)] public uint Id;
        [FieldOffset(4)] public ushort Length;
        [FieldOffset(8)] public uint Value;
        [FieldOffset(8)] public IntPtr Data;
    }
}
