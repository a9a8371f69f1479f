// The C# binding's end of scripts/test-network-fleet: one Device per device
// of the fleet, all open at once and all on the same port, each polled by an
// async loop of its own with ReadAsync.
//
//   Olvadi.Fleet DEVICES PORT TIMEOUT_MS CYCLE_MS
//
// The same commands, rules and result lines as tests/network/fleet_client.py:
// each device is read once every CYCLE_MS (the devices spread over the cycle);
// its round trip is its median call time in the first run but a warm-up; a run passes with
// no wrong value, only 16 as a failure where the case explains it, and the
// 99th percentile of the answering devices' successful calls, each over its
// own round trip, at 2 or less.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Olvadi;

internal sealed class FleetDevice
{
    public int Index;
    public Device Device = null!;
    public bool Answering;
    public double RoundTripMs;
    public List<double> Times = new List<double>();
}

internal sealed class Tally
{
    public long Calls, Ok, Wrong, Unexplained;
    public SortedDictionary<int, long> Codes = new SortedDictionary<int, long>();
}

internal static class FleetClient
{
    private const int Timeout = 16;

    private static uint[] Expected(int index) =>
        new[] { (uint)index & 0xFFFF, unchecked((uint)index * 0x01000193u), (uint)index & 0xFF };

    private static Item[] Items() => new[] { new Item(0x10, 2), new Item(0x11, 4), new Item(0x12, 1) };

    private static double Quantile(IEnumerable<double> values, double q)
    {
        double[] sorted = values.OrderBy(v => v).ToArray();
        return sorted.Length == 0 ? 0 : sorted[(int)(q * (sorted.Length - 1))];
    }

    private static async Task Poll(FleetDevice d, Stopwatch clock, double untilMs, bool lossy, double cycleMs,
                                   double offsetMs, Tally tally)
    {
        uint[] want = Expected(d.Index);
        Item[] items = Items();
        double due = clock.Elapsed.TotalMilliseconds + offsetMs;
        while (clock.Elapsed.TotalMilliseconds < untilMs)
        {
            if (cycleMs > 0)
            {
                double wait = due - clock.Elapsed.TotalMilliseconds;
                if (wait > 0)
                    await Task.Delay(TimeSpan.FromMilliseconds(wait)).ConfigureAwait(false);
                due += cycleMs;
            }
            double started = clock.Elapsed.TotalMilliseconds;
            try
            {
                await d.Device.ReadAsync(items).ConfigureAwait(false);
            }
            catch (OlvadiException error)
            {
                lock (tally)
                {
                    tally.Calls++;
                    tally.Codes[error.Code] = tally.Codes.GetValueOrDefault(error.Code) + 1;
                    if (error.Code != Timeout || (d.Answering && !lossy))
                        tally.Unexplained++;
                }
                continue;
            }
            double took = clock.Elapsed.TotalMilliseconds - started;
            int wrong = 0;
            for (int i = 0; i < want.Length; i++)
                wrong += items[i].Number != want[i] ? 1 : 0;
            lock (tally)
            {
                tally.Calls++;
                tally.Ok++;
                tally.Wrong += wrong;
                if (d.Answering)
                    d.Times.Add(took);
                else
                    tally.Unexplained++;
            }
        }
    }

    private static async Task<bool> Run(List<FleetDevice> devices, string name, double seconds, bool every,
                                        bool lossy, double cycleMs)
    {
        // A collection now rather than within the run: it stops every call
        // in flight for milliseconds (the script gives the runtime a gen0
        // budget that lasts a run).
        GC.Collect();
        GC.WaitForPendingFinalizers();
        List<FleetDevice> polled = devices.Where(d => every || d.Answering).ToList();
        foreach (FleetDevice d in polled)
            d.Times.Clear();
        var tally = new Tally();
        Stopwatch clock = Stopwatch.StartNew();
        await Task.WhenAll(polled.Select((d, k) =>
            Poll(d, clock, seconds * 1000, lossy, cycleMs, k * cycleMs / polled.Count, tally))).ConfigureAwait(false);
        double elapsed = clock.Elapsed.TotalSeconds;
        foreach (FleetDevice d in polled)
            if (d.Answering && d.RoundTripMs == 0 && name != "warm-up")
                d.RoundTripMs = Quantile(d.Times, 0.5);
        List<double> times = polled.SelectMany(d => d.Times).ToList();
        List<double> ratios = polled.SelectMany(d => d.Times.Select(t => d.RoundTripMs > 0 ? t / d.RoundTripMs
                                                                                        : double.PositiveInfinity))
                                  .ToList();
        double p99Ratio = Quantile(ratios, 0.99);
        bool good = tally.Wrong == 0 && tally.Unexplained == 0 && ratios.Count > 0 && p99Ratio <= 2;
        string codes = tally.Codes.Count == 0 ? "-" : string.Join(",", tally.Codes.Select(c => c.Key + ":" + c.Value));
        Console.WriteLine(
            $"result case={name} client=dotnet devices_open={devices.Count} polled={polled.Count}" +
            $" silent={polled.Count(d => !d.Answering)} calls={tally.Calls} calls_per_s={tally.Calls / elapsed:F0}" +
            $" ok={tally.Ok} failures={codes} wrong={tally.Wrong} unexplained={tally.Unexplained}" +
            $" rtt_ms={Quantile(polled.Where(d => d.Answering).Select(d => d.RoundTripMs), 0.5):F3}" +
            $" median_ms={Quantile(times, 0.5):F3} p99_ms={Quantile(times, 0.99):F3}" +
            $" p99_over_rtt={p99Ratio:F2} verdict={(good ? "pass" : "FAIL")}");
        return good || name == "warm-up";
    }

    private static async Task<int> Main(string[] args)
    {
        ushort port = ushort.Parse(args[1]);
        uint timeoutMs = uint.Parse(args[2]);
        double cycleMs = double.Parse(args[3]);
        var devices = new List<FleetDevice>();
        try
        {
            foreach (string line in File.ReadAllLines(args[0]))
            {
                string[] words = line.Split(' ', StringSplitOptions.RemoveEmptyEntries);
                if (words.Length != 3)
                    continue;
                devices.Add(new FleetDevice
                {
                    Index = int.Parse(words[0]),
                    Device = Device.Open(words[1], port, timeoutMs),
                    Answering = words[2] == "answering",
                });
            }
        }
        catch (OlvadiException error)
        {
            Console.WriteLine("error Device.Open: " + error.Message + "\nready");
            return 1;
        }
        // One read of each answering device first, untimed: it starts the
        // devices' workers.
        await Task.WhenAll(devices.Where(d => d.Answering).Select(d => d.Device.ReadAsync(Items())))
            .ConfigureAwait(false);
        Console.WriteLine("ready");
        bool allGood = true;
        string? command;
        while ((command = Console.ReadLine()) != null)
        {
            string[] words = command.Split(' ', StringSplitOptions.RemoveEmptyEntries);
            if (words.Length == 0 || words[0] == "quit")
                break;
            if (words[0] == "run" && words.Length == 5)
                allGood &= await Run(devices, words[1], double.Parse(words[2]), words[3] == "all", words[4] == "loss",
                                     cycleMs).ConfigureAwait(false);
            else
            {
                Console.WriteLine("error unknown command: " + command);
                allGood = false;
            }
            Console.WriteLine("ready");
        }
        foreach (FleetDevice d in devices)
            d.Device.Dispose();
        return allGood ? 0 : 1;
    }
}
