using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using Xunit;

namespace Olvadi.Tests
{
    public class ThreadTests
    {
        // The devices on one port, device t on 127.0.38.(t+1).
        [Fact]
        public void EightThreadsEachWithItsOwnDevice()
        {
            const int threads = 8;
            const int rounds = 200;
            List<Simulator> simulators = OnePort.Start(OnePort.Addresses("127.0.38.", 1, threads),
                                                       (address, port) => Simulator.At(address, port));
            var failures = new Exception[threads];
            var start = new Barrier(threads);
            var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
            {
                try
                {
                    Simulator simulator = simulators[t];
                    using (Device device = simulator.Open())
                    {
                        start.SignalAndWait();
                        for (int round = 0; round < rounds; ++round)
                        {
                            // The same ids on every device, values that name the thread and the round.
                            uint number = (uint)(t << 24 | round);
                            byte[] bytes = Enumerable.Range(0, 32).Select(i => (byte)(t * 31 + round + i)).ToArray();
                            device.Write(new[] { new Item(0x10, 4, number), new Item(0x20, bytes) }, round % 2 == 0);
                            var reads = new[] { new Item(0x10, 4), new Item(0x20, 32) };
                            device.Read(reads);
                            Expect.Equal(number, reads[0].Number, "thread " + t + " round " + round);
                            Expect.Equal(bytes, reads[1].Bytes, "thread " + t + " round " + round);
                        }
                        Assert.Equal(rounds, simulator.Stop()["values_writes"]);
                    }
                }
                catch (Exception e)
                {
                    failures[t] = e;
                    start.RemoveParticipant();
                }
            })).ToArray();
            try
            {
                foreach (Thread worker in workers)
                    worker.Start();
                foreach (Thread worker in workers)
                    worker.Join();
            }
            finally
            {
                simulators.ForEach(s => s.Dispose());
            }
            for (int t = 0; t < threads; ++t)
                Assert.True(failures[t] == null, "thread " + t + ": " + failures[t]);
        }

        // One Device shared by four threads: each call waits for the one under
        // way, so every exchange gets its own reply.
        [Fact]
        public void FourThreadsShareOneDevice()
        {
            const int threads = 4;
            const int rounds = 200;
            var failures = new Exception[threads];
            using (Simulator simulator = Simulator.Start())
            using (Device device = simulator.Open())
            {
                var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
                {
                    try
                    {
                        for (int round = 0; round < rounds; ++round)
                        {
                            // Each thread its own id, so that what it reads back is what it wrote.
                            uint id = (uint)(0x100 + t);
                            uint number = (uint)(t << 24 | round);
                            device.Write(new[] { new Item(id, 4, number) }, round % 2 == 0);
                            Expect.Equal(number, device.ReadNumber(id), "thread " + t + " round " + round);
                            device.ReadTimestamp();
                        }
                    }
                    catch (Exception e)
                    {
                        failures[t] = e;
                    }
                })).ToArray();
                foreach (Thread worker in workers)
                    worker.Start();
                foreach (Thread worker in workers)
                    worker.Join();
                for (int t = 0; t < threads; ++t)
                    Assert.True(failures[t] == null, "thread " + t + ": " + failures[t]);
                Dictionary<string, long> counters = simulator.Stop();
                Assert.Equal(threads * rounds, counters["values_writes"]);
                Assert.Equal(threads * rounds, counters["timestamp_reads"]);
            }
        }
    }
}
